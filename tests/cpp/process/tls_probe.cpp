// A library with thread-local storage of its own, which tests load and unload
// around the module's claims of thread-local storage, as a plugin host would.

thread_local char probe_storage[256];

// Uses the calling thread's block of the library's storage.
extern "C" int probe_touch() {
  return ++probe_storage[0];
}
