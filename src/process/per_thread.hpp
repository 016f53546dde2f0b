// Objects that each thread keeps for itself, from its first use to its end,
// without thread-local storage.
//
// A thread's object lives under a pthread key created when this code is
// loaded, and the key's destructor deletes it when the thread ends. No
// thread_local takes its place, with or without a destructor:
// - the first use of a thread_local object with a destructor asks the C
//   library to run that destructor when the thread ends, and glibc ends the
//   process ("failed to register TLS destructor") when it has no memory to
//   note it;
// - an initial-exec thread_local puts the module in the static storage that
//   glibc keeps for the thread-locals of libraries loaded with dlopen, which a
//   process that loaded OpenMP runtimes or GL stacks may have used up: the
//   import then fails;
// - any other thread_local is allocated on a thread's first access to it, and
//   glibc ends the process when that allocation fails (unless the thread has
//   claimed its storage first, see process/thread_storage.hpp).
// Reading a key's value (pthread_getspecific) never allocates; noting a
// value under it may fail (pthread_setspecific allocates a thread's room for
// keys numbered 32 and above), and the first use then throws std::bad_alloc,
// as any other shortage of memory does.
//
// Thread safety: a thread sees only its own object. The main thread's object
// is not deleted when the process exits (pthread keys' destructors run only
// for threads that end).
#pragma once

#include <pthread.h>

#include <new>

namespace quorindale {
namespace per_thread_detail {

struct Key {
  pthread_key_t key;
  bool created;  // false when the system had no key to give
};

// Runs as the thread ends, once the C library has cleared the thread's value
// under the key: a destructor of another key that runs after this one (and
// uses a T) makes a new object, which the key's next round of destructors
// deletes.
template <class T>
void delete_object(void* object) noexcept {
  delete static_cast<T*>(object);
}

// Created when this code is loaded and never deleted: threads may end while
// the process exits.
template <class T>
inline const Key kKey = [] {
  Key made{};
  made.created = pthread_key_create(&made.key, &delete_object<T>) == 0;
  return made;
}();

// Out of line: runs once per thread.
template <class T>
[[gnu::noinline]] T& make_object() {
  if (!kKey<T>.created) throw std::bad_alloc();
  T* object = new T();
  if (pthread_setspecific(kKey<T>.key, object) != 0) {
    delete object;
    throw std::bad_alloc();
  }
  return *object;
}

}  // namespace per_thread_detail

// The calling thread's T, value-initialised on the thread's first call and
// deleted when the thread ends. Throws std::bad_alloc when there is no memory
// for it or for noting it (the thread's next call tries again). The reference
// stays valid until the thread ends.
template <class T>
T& per_thread() {
  const per_thread_detail::Key& key = per_thread_detail::kKey<T>;
  // A key that was never created reads as no object: make_object throws.
  void* object = key.created ? pthread_getspecific(key.key) : nullptr;
  if (object != nullptr) [[likely]]
    return *static_cast<T*>(object);
  return per_thread_detail::make_object<T>();
}

}  // namespace quorindale
