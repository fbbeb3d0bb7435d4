#pragma once
// Clang's thread-safety attributes: which lock guards a field, which a function needs. The
// Clang build checks them (-Wthread-safety); other compilers ignore them.
#if defined(__clang__)
#define HOLMVIK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define HOLMVIK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) HOLMVIK_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY HOLMVIK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(lock) HOLMVIK_THREAD_ATTRIBUTE(guarded_by(lock))
#define PT_GUARDED_BY(lock) HOLMVIK_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define ACQUIRE(...) HOLMVIK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HOLMVIK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define REQUIRES(...) HOLMVIK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HOLMVIK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HOLMVIK_THREAD_ATTRIBUTE(no_thread_safety_analysis)
