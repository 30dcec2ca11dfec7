#pragma once
// Marks where one thread hands what it has made over to another through the toolkit's
// event queue. The toolkit's locks order the two threads, but the race
// checker of a ThreadSanitizer build does not see them (the toolkit is not built with
// it): handOver(what) before the handing and takeOver(what) where the other thread takes
// it over tell it so, keyed by the address of what is handed over. Header only; they do
// nothing in other builds.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kv::sys {

inline void handOver([[maybe_unused]] const void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(what));
#endif
}

inline void takeOver([[maybe_unused]] const void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(what));
#endif
}

}  // namespace kv::sys
