#include "text/thread_storage.hpp"

#include <link.h>

#include <cstddef>
#include <cstdlib>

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

int claim_module_storage(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) {
    TlsIndex index{info->dlpi_tls_modid, 0};
    __tls_get_addr(&index);
  }
  return 0;
}

}  // namespace

bool claim_thread_storage() noexcept {
  void* room = std::malloc(kStorageRoom);
  if (room == nullptr) return false;
  std::free(room);
  dl_iterate_phdr(claim_module_storage, nullptr);
  return true;
}

}  // namespace quorindale
