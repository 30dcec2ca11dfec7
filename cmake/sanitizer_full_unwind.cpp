// Linked into a program only in the sanitizer build (kv_sanitize_full_unwind): the
// program records the stack of each allocation by full unwinding from the debug
// frame tables instead of by frame pointers, so that a leak inside a library built
// without frame pointers shows that library's callers and its suppression can name a
// function. The environment's ASAN_OPTIONS wins for a flag it sets itself.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
