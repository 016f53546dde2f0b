// A library with a few bytes of initial-exec thread-local storage, as OpenMP
// runtimes and GL stacks have: each copy that a process loads with dlopen
// takes them from the static storage glibc keeps for such libraries, so that
// a test can use that storage up by loading copies until one is refused.

[[gnu::tls_model("initial-exec")]] thread_local long static_probe_storage = 0;

// Uses the calling thread's storage of this copy.
extern "C" long static_probe_touch() {
  return ++static_probe_storage;
}
