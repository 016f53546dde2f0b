// The Python runtime the module's objects belong to: the objects it makes
// once per runtime (its module object, its type objects, its internal-failure
// class) and the note of that runtime's end.
//
// A program that embeds Python may end the runtime (Py_FinalizeEx), start a
// new one (Py_Initialize) in the same process and import the module again.
// The library stays loaded, but every object the old runtime made is freed or
// belongs to a runtime that no longer runs, however long a static pointer
// keeps it. So such an object is kept in a RuntimeSlot, which gives it out
// only in the runtime that made it: once that runtime has ended the slot is
// empty, and the next runtime makes its own. The module learns of the end
// from a Py_AtExit function, which Py_FinalizeEx calls last, once no Python
// code can run any more.
//
// Thread rules: slots are read and filled with the interpreter lock held. The
// count of ended runtimes changes only in the Py_AtExit function, while no
// thread holds the lock (the interpreter is gone); a new runtime's threads
// see it through that runtime's start. Threads that the module starts and
// that outlive a runtime (a stream's producers, the pool's threads) touch no
// Python object and no slot.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace quorindale::python {

// How many Python runtimes have ended since the module was loaded. Changed
// only by the Py_AtExit function of note_end_of_runtime.
inline uint64_t runtimes_ended = 0;

// Has the running runtime tell the module when it ends, once per runtime.
// False when the interpreter has no room left for another Py_AtExit function
// (it keeps a few dozen): the module could not then tell a later runtime's
// import from this one's.
bool note_end_of_runtime();

// One object of type T that the running runtime made; empty in any other.
template <class T>
class RuntimeSlot {
 public:
  // The object, or null when the running runtime has not made it.
  T* get() const { return made_in_ == runtimes_ended ? object_ : nullptr; }
  // Keeps `object` (a reference kept until the runtime ends) for the running
  // runtime.
  void set(T* object) {
    object_ = object;
    made_in_ = runtimes_ended;
  }
  // The object, made by `make` (which returns a new reference, or null with
  // an exception set) and kept when the running runtime has none yet.
  template <class Make>
  T* get_or_make(Make&& make) {
    if (T* made = get()) return made;
    T* made = make();
    if (made != nullptr) set(made);
    return made;
  }

 private:
  T* object_ = nullptr;
  uint64_t made_in_ = 0;
};

}  // namespace quorindale::python
