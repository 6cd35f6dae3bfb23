// Lock contracts that clang's thread-safety analysis (-Wthread-safety)
// checks at compile time: a lock type is a capability, a field names the
// lock that guards it, a function names the locks it needs, takes or gives
// back. The project's libraries build with the analysis as errors; other
// compilers see nothing.
//
//   class ZNT_CAPABILITY("mutex") Lock { void Enter() ZNT_ACQUIRE(); ... };
//   int count_ ZNT_GUARDED_BY(lock_);
//   void Rebuild() ZNT_REQUIRES(lock_);
//
// Critical sections are re-entrant: their types are also marked
// ZNT_REENTRANT, so taking one again on the same thread is no error.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define ZNT_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#if __has_attribute(reentrant_capability)
#define ZNT_REENTRANT __attribute__((reentrant_capability))
#endif
#endif
#ifndef ZNT_THREAD_ANNOTATION
#define ZNT_THREAD_ANNOTATION(x)
#endif
#ifndef ZNT_REENTRANT
#define ZNT_REENTRANT
#endif

#define ZNT_CAPABILITY(name) ZNT_THREAD_ANNOTATION(capability(name))
#define ZNT_SCOPED_CAPABILITY ZNT_THREAD_ANNOTATION(scoped_lockable)
#define ZNT_GUARDED_BY(lock) ZNT_THREAD_ANNOTATION(guarded_by(lock))
#define ZNT_PT_GUARDED_BY(lock) ZNT_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ZNT_REQUIRES(...) ZNT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZNT_ACQUIRE(...) ZNT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZNT_RELEASE(...) ZNT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZNT_TRY_ACQUIRE(...) ZNT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZNT_EXCLUDES(...) ZNT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZNT_RETURN_CAPABILITY(lock) ZNT_THREAD_ANNOTATION(lock_returned(lock))
// For the few functions whose locking the analysis cannot follow (a lock
// taken in one call and given back in another); each says why.
#define ZNT_NO_THREAD_SAFETY_ANALYSIS ZNT_THREAD_ANNOTATION(no_thread_safety_analysis)
