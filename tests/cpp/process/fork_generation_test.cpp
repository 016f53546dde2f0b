/*
 * Checks from a child and a grandchild that each fork raises fork_generation by one and that
 * inherited_from_parent is true for an ancestor's generation but false for the caller's own.
 */
#include "process/fork_generation.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

namespace quorindale {
namespace {

TEST(ForkGeneration, EachChildIsOneGenerationOnAndKnowsWhatItInherited) {
  const uint64_t parent = fork_generation();
  EXPECT_FALSE(inherited_from_parent(parent));
  expect_child_succeeds([parent] {
    const uint64_t child = fork_generation();
    // Each failed check returns its own exit status, so a failing child's status tells which check
    // broke.
    if (child != parent + 1 || !inherited_from_parent(parent)) return 1;
    if (inherited_from_parent(child)) return 2;
    // A grandchild inherits from both.
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      _exit(fork_generation() == parent + 2 && inherited_from_parent(child) ? 0 : 1);
    }
    int status = 0;
    if (waitpid(grandchild, &status, 0) != grandchild) return 3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
  });
  // The child's forks leave the parent's generation unchanged.
  EXPECT_EQ(fork_generation(), parent);
}

}  // namespace
}  // namespace quorindale
