#include "process/thread_storage.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "eventually.hpp"

namespace quorindale {
namespace {

// A probe library (tls_probe.cpp), loaded before this code lists the modules
// whose storage a claim takes, as a plugin host loads a library before ours:
// a constructor with a priority runs before the initialisers of static
// objects.
void* loaded_first = nullptr;

[[gnu::constructor(101)]] void load_probe_first() {
  loaded_first = dlopen(QUORINDALE_TLS_PROBE, RTLD_NOW | RTLD_LOCAL);
}

// A host that loaded a library before ours and one after it unloads the
// first: the threads that start afterwards claim their storage, and a claim
// of the gone library's storage would crash them (its slot among the
// modules' is empty, below one in use).
TEST(ThreadStorage, AThreadClaimsAfterALibraryLoadedBeforeThisCodeIsUnloaded) {
  ASSERT_NE(loaded_first, nullptr) << dlerror();
  expect_child_succeeds([] {
    if (dlopen(QUORINDALE_TLS_PROBE_LATER, RTLD_NOW | RTLD_LOCAL) == nullptr) return 1;
    if (dlclose(loaded_first) != 0) return 2;
    if (dlopen(QUORINDALE_TLS_PROBE, RTLD_LAZY | RTLD_NOLOAD) != nullptr) return 3;  // still there
    bool claimed = false;
    std::thread([&claimed] { claimed = claim_thread_storage(); }).join();
    return claimed ? 0 : 4;
  });
}

}  // namespace
}  // namespace quorindale
