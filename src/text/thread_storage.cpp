#include "text/thread_storage.hpp"

#include <link.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

// The entry of the dynamic loader that allocates a thread's block of a
// module's thread-local storage on first access (x86-64 psABI).
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace quorindale {
namespace {

// Far more than the blocks need (a few hundred bytes in all): freed just
// before they are claimed, it leaves the thread's heap room for them.
constexpr size_t kStorageRoom = size_t{64} << 10;

// The modules that have thread-local storage, listed once when this code is
// loaded (with its dependencies, the code whose storage our threads use).
// Claims read the list instead of walking the loaded modules each time: that
// walk takes a lock of the dynamic loader, which a child forked while another
// thread walked would find held for ever.
std::vector<unsigned long> modules_with_storage() {
  std::vector<unsigned long> modules;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* list) {
        if (info->dlpi_tls_modid != 0) {
          static_cast<std::vector<unsigned long>*>(list)->push_back(info->dlpi_tls_modid);
        }
        return 0;
      },
      &modules);
  return modules;
}

// Never destroyed: a thread may start, and claim, while the process exits,
// after the destructors of static objects have run.
const std::vector<unsigned long>& storage_modules =
    *new std::vector<unsigned long>(modules_with_storage());

}  // namespace

bool claim_thread_storage() noexcept {
  void* room = std::malloc(kStorageRoom);
  if (room == nullptr) return false;
  std::free(room);
  for (const unsigned long module : storage_modules) {
    TlsIndex index{module, 0};
    __tls_get_addr(&index);
  }
  return true;
}

}  // namespace quorindale
