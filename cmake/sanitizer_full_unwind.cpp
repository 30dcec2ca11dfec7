// Linked into a program only in the sanitizer build (kv_sanitize_full_unwind): the
// program records the stack of each allocation by full unwinding from the debug
// frame tables instead of by frame pointers, so that a leak inside a library built
// without frame pointers shows that library's callers and its suppression can name a
// function. With KV_SANITIZE_ALLOCATION_FRAMES it records only that many frames: full
// unwinding costs each frame a lookup in the frame tables, and a program that
// allocates at every feed update falls behind its feed on a loaded machine with the
// default 30. The environment's ASAN_OPTIONS wins for a flag it sets itself.
#define KV_TEXT(x) #x
#define KV_NUMBER_TEXT(x) KV_TEXT(x)

extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
#ifdef KV_SANITIZE_ALLOCATION_FRAMES
  return "fast_unwind_on_malloc=0:malloc_context_size=" KV_NUMBER_TEXT(KV_SANITIZE_ALLOCATION_FRAMES);
#else
  return "fast_unwind_on_malloc=0";
#endif
}
