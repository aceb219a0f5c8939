// LeakSanitizer's suppressions for the tests that load GStreamer into the test process:
// GLib allocates its own tables in its library constructor (at load time, under _dl_init)
// and never frees them. Only allocations made while libraries initialise are matched, so
// a leak of our own (a description, an SDP text not freed) is still reported. OpenSSL's
// per-thread state (error queue, random generators) of GStreamer's DTLS threads is freed
// when such a thread ends; the pool keeps some alive past the end of the test program,
// so what OpenSSL allocates under the DTLS element is not counted either. GLib has no
// frame pointers: the full stack needs the slow unwinder.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:libgstdtls.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
