// A library that the Python fork tests preload (LD_PRELOAD) to hold a thread
// inside a regular-expression match at a moment of their choosing, so that
// they can fork while a thread of the parent is known to be there.
//
// RE2 builds its automata lazily: a match holds the automaton's cache lock
// for reading as long as it runs, and takes it for writing to empty a full
// cache. This library stands in for pthread_rwlock_rdlock. Once armed, the
// first call that comes from RE2 on a thread that does not hold the
// interpreter lock (a search thread of the module, or a Python thread
// searching without the lock) takes the lock as usual, then parks there, in
// the middle of the match, until released; every other call only takes the
// lock. A child forked meanwhile inherits the lock as held by a reader that
// it lacks.
//
// Thread rules: the functions below may be called from any thread; a child
// forked while a thread was parked finds it parked and never parks again.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

using RdLock = int (*)(pthread_rwlock_t*);

std::atomic<RdLock> real_rdlock{nullptr};
// Set by regex_park_arm, cleared by the call that parks.
std::atomic<bool> armed{false};
std::atomic<int> signal_when_parked{0};
// PyGILState_Check of the interpreter that armed the library.
std::atomic<int (*)()> holds_interpreter_lock{nullptr};

pthread_mutex_t park_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t park_cond = PTHREAD_COND_INITIALIZER;
bool parked = false;    // guarded by park_mutex
bool released = false;  // guarded by park_mutex

RdLock rdlock() {
  RdLock real = real_rdlock.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = reinterpret_cast<RdLock>(dlsym(RTLD_NEXT, "pthread_rwlock_rdlock"));
    real_rdlock.store(real, std::memory_order_release);
  }
  return real;
}

bool called_from_re2(void* return_address) {
  Dl_info info;
  return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libre2") != nullptr;
}

void park() {
  pthread_mutex_lock(&park_mutex);
  parked = true;
  pthread_cond_broadcast(&park_cond);
  if (const int signal_number = signal_when_parked.load()) kill(getpid(), signal_number);
  while (!released)
    pthread_cond_wait(&park_cond, &park_mutex);
  pthread_mutex_unlock(&park_mutex);
}

}  // namespace

extern "C" {

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  const int taken = rdlock()(lock);
  if (armed.load(std::memory_order_acquire) && called_from_re2(__builtin_return_address(0)) &&
      holds_interpreter_lock.load()() == 0 && armed.exchange(false)) {
    park();
  }
  return taken;
}

// Parks the next thread that comes, as said above; once it is parked, sends
// `signal_number` to the process unless it is 0.
void regex_park_arm(int signal_number) {
  holds_interpreter_lock.store(
      reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "PyGILState_Check")));
  pthread_mutex_lock(&park_mutex);
  parked = false;
  released = false;
  pthread_mutex_unlock(&park_mutex);
  signal_when_parked.store(signal_number);
  armed.store(true, std::memory_order_release);
}

// Whether a thread has parked since the library was armed, waiting at most
// `timeout_ms` for one.
int regex_park_wait(int timeout_ms) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  pthread_mutex_lock(&park_mutex);
  while (!parked && pthread_cond_timedwait(&park_cond, &park_mutex, &deadline) == 0) {
  }
  const bool result = parked;
  pthread_mutex_unlock(&park_mutex);
  return result ? 1 : 0;
}

// Lets the parked thread go on with its match.
void regex_park_release() {
  pthread_mutex_lock(&park_mutex);
  released = true;
  pthread_cond_broadcast(&park_cond);
  pthread_mutex_unlock(&park_mutex);
}

}  // extern "C"
