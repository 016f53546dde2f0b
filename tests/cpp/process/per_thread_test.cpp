#include "process/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace quorindale {
namespace {

struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
  int uses = 0;
};

// Each thread keeps one object of its own from its first call to its end,
// when it is deleted.
TEST(PerThreadConcurrent, EachThreadKeepsItsOwnObjectUntilItEnds) {
  constexpr int kThreads = 4;
  const int alive_before = Counted::alive.load();
  std::vector<const Counted*> objects(kThreads);
  std::vector<int> uses(kThreads);
  std::latch all_have_theirs(kThreads);
  std::latch checked(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Counted& first = per_thread<Counted>();
      ++first.uses;
      Counted& second = per_thread<Counted>();
      ++second.uses;
      objects[i] = &first;
      uses[i] = &first == &second ? second.uses : -1;
      all_have_theirs.count_down();
      checked.wait();
    });
  }
  all_have_theirs.wait();
  EXPECT_EQ(Counted::alive.load(), alive_before + kThreads);
  EXPECT_EQ(std::set<const Counted*>(objects.begin(), objects.end()).size(), size_t{kThreads});
  EXPECT_EQ(uses, std::vector<int>(kThreads, 2));
  checked.count_down();
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(Counted::alive.load(), alive_before);
}

// A key created after the object's, whose destructor runs after the object is
// deleted as the thread ends (glibc runs a round of destructors in the order
// of the keys) and uses a T: it gets a new object, which a later round
// deletes, and never the deleted one.
TEST(PerThreadConcurrent, AnotherKeysDestructorAtThreadEndGetsAFreshObjectThatIsDeletedToo) {
  static pthread_key_t later;
  static std::atomic<int> fresh_uses{-1};
  ASSERT_EQ(
      pthread_key_create(&later, [](void*) { fresh_uses.store(++per_thread<Counted>().uses); }), 0);
  const int alive_before = Counted::alive.load();
  std::thread([] {
    per_thread<Counted>().uses = 5;
    ASSERT_EQ(pthread_setspecific(later, &later), 0);
  }).join();
  pthread_key_delete(later);
  EXPECT_EQ(fresh_uses.load(), 1);
  EXPECT_EQ(Counted::alive.load(), alive_before);
}

}  // namespace
}  // namespace quorindale
