#include "process/thread_storage.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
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

// An address of `map`'s dynamic section. The loader rewrites them as
// addresses where the section is writable and leaves them as offsets from
// the load address where it is not; an offset is below the load address.
const char* dynamic_address(const link_map& map, ElfW(Addr) value) {
  return reinterpret_cast<const char*>(value < map.l_addr ? map.l_addr + value : value);
}

// The modules `map` names as needed (DT_NEEDED), as the loader found them.
std::vector<link_map*> needed_modules(const link_map& map) {
  const char* strings = nullptr;
  for (const ElfW(Dyn)* entry = map.l_ld; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) strings = dynamic_address(map, entry->d_un.d_ptr);
  }
  std::vector<link_map*> needed;
  if (strings == nullptr) return needed;
  for (const ElfW(Dyn)* entry = map.l_ld; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag != DT_NEEDED) continue;
    // Already loaded under that name, since `map` is: this only finds it.
    void* handle = dlopen(strings + entry->d_un.d_val, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    link_map* found = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &found) == 0 && found != nullptr) needed.push_back(found);
    dlclose(handle);
  }
  return needed;
}

// The modules with thread-local storage among this code's module (the
// executable, when it is linked in statically) and every module it needs,
// directly or not: the storage our threads use, none of which can be
// unloaded while this code is loaded. Listed once, when this code is loaded;
// a claim reads the list instead of walking the loaded modules, which takes
// a lock of the dynamic loader that a child forked while another thread
// walked them would find held for ever. Modules loaded by others are left
// out: one may be unloaded later, and claiming its storage then would crash.
std::vector<unsigned long> modules_with_storage() {
  Dl_info info;
  link_map* own = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&claim_thread_storage), &info, reinterpret_cast<void**>(&own),
              RTLD_DL_LINKMAP) == 0 ||
      own == nullptr) {
    return {};
  }
  // Breadth first over the dependency graph; each module once.
  std::vector<link_map*> seen{own};
  std::vector<unsigned long> modules;
  for (size_t next = 0; next < seen.size(); ++next) {
    // glibc's handles are its link maps.
    size_t module = 0;
    if (dlinfo(seen[next], RTLD_DI_TLS_MODID, &module) == 0 && module != 0) {
      modules.push_back(module);
    }
    for (link_map* needed : needed_modules(*seen[next])) {
      if (std::find(seen.begin(), seen.end(), needed) == seen.end()) seen.push_back(needed);
    }
  }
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
