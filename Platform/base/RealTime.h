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
// checks at compile time (an error in the project's libraries) and the
// real-time sanitizer (-fsanitize=realtime) checks at run time; an override
// must carry the mark when the overridden function does.
//
// Where the system itself allocates, locks or builds on the real-time thread,
// the work sits in one named helper per case, marked like its callers, whose
// body is bracketed by ZNT_REALTIME_EXEMPT_BEGIN and ZNT_REALTIME_EXEMPT_END:
// the analysis accepts the calls between them and the sanitizer does not
// report them. Every such helper says in a comment why its case is allowed.
// ZNT_REALTIME_UNCHECKED_BEGIN / _END accept calls that the analysis cannot
// see into (a C library without marks) but leave them to the sanitizer.
#pragma once

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define ZNT_REALTIME [[clang::nonblocking]]
#endif
#endif
#ifndef ZNT_REALTIME
#define ZNT_REALTIME
#endif

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define ZNT_REALTIME_SANITIZER 1
#endif
#endif

#ifdef ZNT_REALTIME_SANITIZER
extern "C" {
void __rtsan_disable();
void __rtsan_enable();
}
namespace platform {
// Suspends the real-time sanitizer's checks for the thread while it lives.
struct RealTimeExemption {
  RealTimeExemption() ZNT_REALTIME {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
    __rtsan_disable();
#pragma clang diagnostic pop
  }
  ~RealTimeExemption() ZNT_REALTIME {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
    __rtsan_enable();
#pragma clang diagnostic pop
  }
  RealTimeExemption(const RealTimeExemption&) = delete;
  RealTimeExemption& operator=(const RealTimeExemption&) = delete;
};
}  // namespace platform
#define ZNT_REALTIME_EXEMPTION_SCOPE ::platform::RealTimeExemption zntRealTimeExemption_;
#else
#define ZNT_REALTIME_EXEMPTION_SCOPE
#endif

#if defined(__clang__)
#define ZNT_REALTIME_UNCHECKED_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"")
#define ZNT_REALTIME_UNCHECKED_END _Pragma("clang diagnostic pop")
#else
#define ZNT_REALTIME_UNCHECKED_BEGIN
#define ZNT_REALTIME_UNCHECKED_END
#endif

#define ZNT_REALTIME_EXEMPT_BEGIN ZNT_REALTIME_UNCHECKED_BEGIN ZNT_REALTIME_EXEMPTION_SCOPE
#define ZNT_REALTIME_EXEMPT_END ZNT_REALTIME_UNCHECKED_END
