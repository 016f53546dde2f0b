// Objects that each thread keeps for itself, from its first use to its end,
// without a thread_local object that has a destructor.
//
// The first use of a thread_local object with a destructor asks the C library
// to run that destructor when the thread ends, and glibc ends the process
// ("failed to register TLS destructor") when it has no memory to note it:
// the claim of process/thread_storage.hpp does not cover that. Here the
// thread-local part is a pointer, whose first use asks nothing of the C
// library, and a thread's object is deleted when the thread ends by the
// destructor of a pthread key created when this code is loaded; noting the
// object under the key may fail, and the first use then throws
// std::bad_alloc, as any other shortage of memory does.
//
// The pointers are initial-exec thread-locals: static storage, which the
// loader gives a thread with its stack, read without a call. A library loaded
// with dlopen has little such storage to take from, so keep them few.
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

template <class T>
[[gnu::tls_model("initial-exec")]] inline thread_local T* t_object = nullptr;

// Runs as the thread ends. Clearing the pointer lets a destructor of another
// key that runs after this one (and uses a T) make a new object, which the
// key's next round of destructors deletes.
template <class T>
void delete_object(void* object) noexcept {
  t_object<T> = nullptr;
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
  t_object<T> = object;
  return *object;
}

}  // namespace per_thread_detail

// The calling thread's T, value-initialised on the thread's first call and
// deleted when the thread ends. Throws std::bad_alloc when there is no memory
// for it or for noting it (the thread's next call tries again). The reference
// stays valid until the thread ends.
template <class T>
T& per_thread() {
  T* object = per_thread_detail::t_object<T>;
  if (object != nullptr) [[likely]]
    return *object;
  return per_thread_detail::make_object<T>();
}

}  // namespace quorindale
