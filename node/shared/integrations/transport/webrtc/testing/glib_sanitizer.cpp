// Sanitizer options for test binaries that load GStreamer. GLib allocates in its
// library constructor, at load time, and keeps it for the life of the process;
// GStreamer's DTLS element leaves OpenSSL's per-thread error state on the
// pooled streaming threads it keeps until exit. The leak checker reports both
// at exit; nothing else is covered. GLib is built without frame pointers, so
// allocations are traced by the slow unwinder to see those frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:libgstdtls.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
