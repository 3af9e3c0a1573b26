// Sanitizer options for test binaries that load GStreamer. GLib allocates in its
// library constructor, at load time, and keeps it for the life of the process;
// the leak checker reports it at exit. Nothing allocated after loading is
// covered. GLib is built without frame pointers, so allocations are traced by
// the slow unwinder to see that frame.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
