// Clang's thread-safety annotations; empty for other compilers. Checked with
// -Wthread-safety in the clang build.
#pragma once

#if defined(__clang__)
// An attribute that clang reads while compiling; it adds no locking at run time.
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

#define VT_CAPABILITY(x) VT_THREAD_ANNOTATION(capability(x))
#define VT_SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)
#define VT_GUARDED_BY(x) VT_THREAD_ANNOTATION(guarded_by(x))
// Guards what a pointer points to, while VT_GUARDED_BY guards the pointer itself.
#define VT_PT_GUARDED_BY(x) VT_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the capability on entry and still holds it on return.
#define VT_REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VT_ACQUIRE_CAPABILITY(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VT_RELEASE_CAPABILITY(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the capability was taken.
#define VT_TRY_ACQUIRE_CAPABILITY(...) VT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VT_NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)
