#include "streams/worker_pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorindale {
namespace {

// Set in the child of a fork once the pool has started; see pool_lost_to_fork.
std::atomic<bool> forked_after_start{false};

void mark_forked_child() {
  forked_after_start.store(true, std::memory_order_relaxed);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  return text;
}

std::optional<int64_t> parse_int(std::string_view text) {
  text = trim(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> cpus_for_quota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // A fractional quota rounds down: a thread per started CPU would be
  // throttled for the rest of every period.
  return static_cast<unsigned>(std::max<int64_t>(1, quota / period));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char delim) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == delim) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

struct CgroupMount {
  std::string point;  // where the hierarchy is mounted
  std::string root;   // the cgroup shown at that point ("/" unless namespaced)
};

// The directories of a cgroup and of its ancestors that the mount shows,
// deepest first.
std::vector<std::string> cgroup_dirs(const CgroupMount& mount, std::string_view cgroup_path) {
  std::vector<std::string> dirs;
  std::string path(trim(cgroup_path));
  if (mount.root != "/" && path.starts_with(mount.root)) path = path.substr(mount.root.size());
  if (path.empty()) path = "/";
  while (true) {
    dirs.push_back(mount.point + (path == "/" ? "" : path));
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return dirs;
}

// A limit below `current`, if `candidate` is one.
void cap(std::optional<unsigned>& current, std::optional<unsigned> candidate) {
  if (candidate && (!current || *candidate < *current)) current = candidate;
}

// The tightest cgroup CPU quota on the process's cgroups, v1 or v2.
std::optional<unsigned> cgroup_cpu_limit() {
  const std::optional<std::string> cgroups = read_file("/proc/self/cgroup");
  const std::optional<std::string> mounts = read_file("/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;

  std::optional<CgroupMount> v2_mount;
  std::optional<CgroupMount> v1_cpu_mount;
  for (std::string_view line : split(*mounts, '\n')) {
    // "id parent dev root mountpoint options [optional...] - fstype source super_options"
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> before = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const CgroupMount mount{std::string(before[4]), std::string(before[3])};
    if (after[0] == "cgroup2") {
      v2_mount = mount;
    } else if (after[0] == "cgroup") {
      for (std::string_view option : split(after[2], ',')) {
        if (option == "cpu") v1_cpu_mount = mount;
      }
    }
  }

  std::optional<unsigned> limit;
  for (std::string_view line : split(*cgroups, '\n')) {
    // "hierarchy-id:controllers:path"
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty() && v2_mount) {
      for (const std::string& dir : cgroup_dirs(*v2_mount, path)) {
        if (auto text = read_file(dir + "/cpu.max")) cap(limit, cpu_limit_from_cpu_max(*text));
      }
    }
    bool has_cpu = false;
    for (std::string_view controller : split(fields[1], ','))
      has_cpu |= controller == "cpu";
    if (has_cpu && v1_cpu_mount) {
      for (const std::string& dir : cgroup_dirs(*v1_cpu_mount, path)) {
        const auto quota = read_file(dir + "/cpu.cfs_quota_us");
        const auto period = read_file(dir + "/cpu.cfs_period_us");
        if (quota && period) cap(limit, cpu_limit_from_cfs(*quota, *period));
      }
    }
  }
  return limit;
}

}  // namespace

std::optional<unsigned> cpu_limit_from_cpu_max(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = split(trim(cpu_max), ' ');
  if (fields.empty() || fields.size() > 2 || fields[0] == "max") return std::nullopt;
  const std::optional<int64_t> quota = parse_int(fields[0]);
  const std::optional<int64_t> period =
      fields.size() == 2 ? parse_int(fields[1]) : std::optional<int64_t>(100000);
  if (!quota || !period) return std::nullopt;
  return cpus_for_quota(*quota, *period);
}

std::optional<unsigned> cpu_limit_from_cfs(std::string_view quota, std::string_view period) {
  const std::optional<int64_t> q = parse_int(quota);
  const std::optional<int64_t> p = parse_int(period);
  if (!q || !p) return std::nullopt;
  return cpus_for_quota(*q, *p);
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  std::optional<unsigned> cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  cap(cpus, cgroup_cpu_limit());
  return *cpus;
}

WorkerPool& worker_pool() {
  // Never destroyed: detached producers may use the pool while the process
  // exits, after static destructors have run.
  static WorkerPool* const pool = [] {
    const unsigned threads = available_cpus();
    // oneTBB's default caps its workers at one fewer than the CPUs it sees
    // (it counts the calling thread as one). Nobody calls into our arena
    // to help, so every slot is for a pool thread and the cap is raised to let
    // all of them run.
    auto* created = new WorkerPool{std::make_unique<tbb::global_control>(
                                       tbb::global_control::max_allowed_parallelism, threads + 1),
                                   tbb::task_arena(static_cast<int>(threads), 0), threads};
    created->arena.initialize();
    pthread_atfork(nullptr, nullptr, mark_forked_child);
    return created;
  }();
  return *pool;
}

bool pool_lost_to_fork() {
  return forked_after_start.load(std::memory_order_relaxed);
}

namespace worker_pool_detail {

namespace {

// The jobs that could not get a thread of their own. Never destroyed, like
// the pool: a detached thread may queue a job while the process exits.
struct ThreadlessJobs {
  std::mutex mutex;
  // Guarded by mutex:
  std::deque<std::function<void()>> queue;
  bool running = false;  // some thread is in the loop of run_on_own_thread
};

ThreadlessJobs& threadless_jobs() {
  static ThreadlessJobs* const jobs = new ThreadlessJobs;
  return *jobs;
}

}  // namespace

void run_on_own_thread(std::function<void()> job) noexcept {
  if (!refuse_own_threads.load(std::memory_order_relaxed)) {
    try {
      std::thread(job).detach();
      return;
    } catch (const std::system_error&) {
    }
  }
  // Jobs never wait for anything and each stream's jobs come to an end, so
  // this loop does too; the caller that found the queue idle runs it, which
  // only delays that caller.
  ThreadlessJobs& jobs = threadless_jobs();
  std::unique_lock lock(jobs.mutex);
  jobs.queue.push_back(std::move(job));
  if (jobs.running) return;
  jobs.running = true;
  while (!jobs.queue.empty()) {
    std::function<void()> next = std::move(jobs.queue.front());
    jobs.queue.pop_front();
    lock.unlock();
    next();
    // Released outside the lock: what the job owns may queue further jobs.
    next = nullptr;
    lock.lock();
  }
  jobs.running = false;
}

}  // namespace worker_pool_detail

}  // namespace quorindale

#if defined(QUORINDALE_THREAD_SANITIZER)
// oneTBB recycles a finished task's memory for the next task queued, on any
// thread, inside its uninstrumented allocator, so the sanitizer cannot see
// that the task's construction follows the previous task's destruction. The
// reports all lie in oneTBB's own code: its allocator clearing the memory
// (a memset called from the library) or its inline code that constructs or
// frees a task (new_object and delete_object, printed with or without their
// class). Of ours only PoolTask's move constructor runs there, and it touches
// nothing but the pointer it hands over, whose hand-off PoolTask announces.
// The sanitizer calls this while it starts, before it can trace a call.
extern "C" __attribute__((no_sanitize("thread"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so\n"
         "race:new_object<tbb::detail::d1::enqueue_task<\n"
         "race:delete_object<tbb::detail::d1::enqueue_task<\n";
}
#endif
