#include "treebank/gzip_source.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "process/fork_generation.hpp"
#include "process/thread_storage.hpp"

namespace quorindale {

struct GzipSource::State {
  // Used only by the thread once it runs; by read() when it could not start.
  GzipDecoder decoder;
  // Chunk i % kChunks holds the i-th chunk of decoded text. The thread writes
  // chunks [consumed + kChunks) onwards only once read() has given them
  // back, and read() reads chunk `consumed` only once `produced` is past it,
  // so the data needs no lock of its own.
  std::unique_ptr<char[]> chunks[kChunks];
  size_t chunk_sizes[kChunks] = {};

  std::mutex mutex;
  std::condition_variable changed;
  // Chunks decoded so far. GUARDED_BY(mutex)
  uint64_t produced = 0;
  // Chunks read and given back so far. GUARDED_BY(mutex)
  uint64_t consumed = 0;
  // Set by the thread after its last chunk: the decoder reached the end, or
  // `failure`. GUARDED_BY(mutex)
  bool finished = false;
  std::optional<IoError> failure;
  // Set by the thread when it could not claim its thread-local storage, before
  // it touched the decoder: read() then decodes. GUARDED_BY(mutex)
  bool gave_up = false;
  // Set by the destructor, under `mutex`; also read without it by the
  // thread's reads of the file, which may wait for a writer.
  std::atomic<bool> dropped{false};

  // read()'s own: how much of chunk `consumed` it has handed out, and whether
  // it decodes itself, without the thread.
  size_t offset = 0;
  bool decode_here = false;
  std::thread thread;
  // The fork generation the source was opened in.
  const uint64_t generation = fork_generation();

  explicit State(GzipDecoder d) : decoder(std::move(d)) {}

  ~State() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      dropped.store(true, std::memory_order_relaxed);
    }
    changed.notify_all();
    thread.join();
  }

  void decode_ahead() {
    if (!claim_thread_storage()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        gave_up = true;
      }
      changed.notify_all();
      return;
    }
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return dropped || produced - consumed < kChunks; });
        if (dropped) return;
      }
      const size_t slot = produced % kChunks;
      std::optional<IoError> error;
      size_t size = 0;
      try {
        const Result<size_t, IoError> n = decoder.read(chunks[slot].get(), kChunkSize, &dropped);
        if (n.ok()) {
          size = *n;
        } else {
          error = n.error();
        }
      } catch (const std::bad_alloc&) {
        error = IoError::own("out of memory");
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (size > 0) {
          chunk_sizes[slot] = size;
          ++produced;
        } else {
          finished = true;
          failure = std::move(error);
        }
      }
      changed.notify_all();
      if (size == 0) return;
    }
  }
};

void GzipSource::Drop::operator()(State* state) const noexcept {
  if (inherited_from_parent(state->generation)) return;
  delete state;
}

GzipSource::GzipSource(std::unique_ptr<State, Drop> state) : state_(std::move(state)) {}
GzipSource::GzipSource(GzipSource&&) noexcept = default;
GzipSource& GzipSource::operator=(GzipSource&&) noexcept = default;
GzipSource::~GzipSource() = default;

GzipSource GzipSource::open(FileSource file, std::string_view start, InflateEngine engine,
                            const std::atomic<bool>* stop) {
  std::unique_ptr<State, Drop> state(
      new State(GzipDecoder::open(std::move(file), start, engine, stop)));
  for (std::unique_ptr<char[]>& chunk : state->chunks)
    chunk.reset(new char[kChunkSize]);
  try {
    State* const s = state.get();
    state->thread = std::thread([s] { s->decode_ahead(); });
  } catch (const std::system_error&) {
    // No thread to be had: decode on the reader's thread.
    state->decode_here = true;
    for (std::unique_ptr<char[]>& chunk : state->chunks)
      chunk.reset();
  }
  return GzipSource(std::move(state));
}

Result<size_t, IoError> GzipSource::read(char* out, size_t capacity,
                                         const std::atomic<bool>* stop) {
  return take(out, capacity, stop, true);
}

Result<size_t, IoError> GzipSource::read_at_hand(char* out, size_t capacity) {
  return take(out, capacity, nullptr, false);
}

Result<size_t, IoError> GzipSource::take(char* out, size_t capacity, const std::atomic<bool>* stop,
                                         bool may_wait) {
  State& s = *state_;
  if (inherited_from_parent(s.generation)) return unexpected(IoError::from_os(EBADF));
  // On this thread, when the source's own could not start or gave up.
  auto decode_here = [&] {
    return may_wait ? s.decoder.read(out, capacity, stop) : s.decoder.read_at_hand(out, capacity);
  };
  if (s.decode_here) return decode_here();
  if (capacity == 0) return size_t{0};
  size_t slot;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.produced == s.consumed && !s.finished && !s.gave_up) {
      if (!may_wait) return size_t{0};
      if (stop == nullptr) {
        s.changed.wait(lock);
        continue;
      }
      // The thread may be waiting for a writer that never comes.
      if (stop->load(std::memory_order_relaxed)) return unexpected(IoError::from_os(ECANCELED));
      s.changed.wait_for(lock, FileSource::kWaitTurn);
    }
    s.decode_here = s.gave_up;
    slot = s.produced > s.consumed ? s.consumed % kChunks : kChunks;
  }
  if (s.decode_here) return decode_here();
  if (slot == kChunks) {
    // Every chunk has been read; the thread has ended and touches nothing.
    if (s.failure) return unexpected(*s.failure);
    return size_t{0};
  }
  const size_t n = std::min(capacity, s.chunk_sizes[slot] - s.offset);
  std::memcpy(out, s.chunks[slot].get() + s.offset, n);
  s.offset += n;
  if (s.offset == s.chunk_sizes[slot]) {
    s.offset = 0;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.consumed;
    }
    s.changed.notify_all();
  }
  return n;
}

}  // namespace quorindale
