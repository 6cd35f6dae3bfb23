// ZNT_REALTIME marks a function that runs on the audio engine's real-time
// thread or is called from it. Such a function allocates nothing, takes no
// blocking lock and makes no system call beyond those the system names
// (zero-timeout waits, critical sections where required, SetEvent, the
// performance counter, interlocked operations).
//
// The mark goes after the declarator, as a function type attribute:
//   void Process(float* samples, UINT32 frames) ZNT_REALTIME;
//   HRESULT Step(...) ZNT_REALTIME override;
// With clang it becomes [[clang::nonblocking]], which -Wfunction-effects
// checks at compile time and the real-time sanitizer checks at run time; an
// override must carry the mark when the overridden function does.
#pragma once

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define ZNT_REALTIME [[clang::nonblocking]]
#endif
#endif
#ifndef ZNT_REALTIME
#define ZNT_REALTIME
#endif
