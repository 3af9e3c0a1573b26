/*
 * Streams a file through numbered chunk reads that run on the blocking pool and may finish in any
 * order. read_some and read_view both go through refill, which hands out chunks strictly by number
 * and gives each used-up buffer to a new read. Jobs and reader meet only in State: a job stores
 * its chunk under the mutex and then notifies, and refill looks the chunk up and waits if it is
 * not there. The other counters and flags belong to the reader's one task and take no lock.
 */
#include "node/shared/integrations/transport/peer/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/notify.hpp"

namespace velnar::node::transport {

namespace {

// One chunk as its read left it.
struct Filled {
  // Keeps its full size after a short read; only the first `n` bytes are file data.
  std::vector<std::uint8_t> bytes;
  std::size_t n = 0;
  int err = 0;
};

}  // namespace

// Each job holds a share, so the descriptor closes only after the last read on it and its number
// cannot be reused under a running pread.
struct FileReader::State {
  explicit State(int f, std::string p) : fd(f), path(std::move(p)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  const int fd;
  const std::string path;
  std::mutex mutex;
  std::map<std::uint64_t, Filled> ready;  // by read number, until taken
  runtime::Notify arrived;
};

namespace {

struct OpenOutcome {
  int fd = -1;
  int err = 0;
};

// Fills `bytes` from `offset`, stopping short only at the end of the file.
Filled read_chunk(int fd, std::vector<std::uint8_t> bytes, std::uint64_t offset) {
  Filled out;
  while (out.n < bytes.size()) {
    // pread takes its own offset, so reads running at once on one descriptor do not disturb each
    // other.
    const ssize_t n = ::pread(fd, bytes.data() + out.n, bytes.size() - out.n, static_cast<off_t>(offset + out.n));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      out.err = errno;
      break;
    }
    if (n == 0) {
      break;
    }
    out.n += static_cast<std::size_t>(n);
  }
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace

FileReader::FileReader(std::shared_ptr<State> state, std::uint64_t offset)
    : state_(std::move(state)), next_offset_(offset) {}

Task<Result<std::unique_ptr<FileReader>>> FileReader::open(std::filesystem::path path) {
  std::string name = path.string();
  // The job and its task are named locals: GCC 12 destroys a capturing lambda
  // twice when it is a temporary inside a co_await expression.
  auto open_file = [name] {
    OpenOutcome out;
    out.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    // errno belongs to the thread, so it is saved here on the pool thread, before the result
    // travels back.
    out.err = out.fd < 0 ? errno : 0;
    return out;
  };
  Task<OpenOutcome> opening = runtime::blocking(std::move(open_file));
  OpenOutcome opened = co_await std::move(opening);
  if (opened.fd < 0) {
    co_return AppError::io(core::IoError::from_errno(opened.err, name));
  }
  auto state = std::make_shared<State>(opened.fd, std::move(name));
  co_return std::make_unique<FileReader>(std::move(state), 0);
}

std::unique_ptr<FileReader> FileReader::adopt(int fd, std::string name) {
  // A descriptor that cannot seek gives -1 and is read from offset 0.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  auto state = std::make_shared<State>(fd, std::move(name));
  return std::make_unique<FileReader>(std::move(state), at > 0 ? static_cast<std::uint64_t>(at) : 0);
}

void FileReader::read_ahead(std::vector<std::uint8_t> buffer) {
  // Number and offset are fixed before the job is posted: from offset 0, reads 0, 1 and 2 start at
  // 0, 524288 and 1048576. This holds because a chunk falls short only at the end of the file.
  const std::uint64_t number = asked_++;
  const std::uint64_t offset = next_offset_;
  next_offset_ += kChunk;
  auto job = [st = state_, number, offset, buffer = std::move(buffer)]() mutable {
    Filled filled;
    try {
      // A first buffer is made here, so its pages are faulted in off the caller's thread.
      buffer.resize(kChunk);
      filled = read_chunk(st->fd, std::move(buffer), offset);
    } catch (const std::exception&) {
      // The failure is stored as a chunk like any other; a number that never arrived would leave
      // refill waiting forever.
      filled.err = ENOMEM;
    }
    {
      std::lock_guard lock(st->mutex);
      st->ready.emplace(number, std::move(filled));
    }
    st->arrived.notify_one();
  };
  runtime::post_blocking(std::move(job));
}

Task<IoResult<void>> FileReader::refill() {
  if (pos_ < end_ || eof_) {
    co_return IoResult<void>();
  }
  if (failed_) {
    co_return tl::unexpected(*failed_);
  }
  // The reads ahead start with the first; then the buffer just taken goes
  // back, unless the end of the file has been read.
  if (asked_ == 0) {
    for (std::size_t i = 0; i < kReadAhead; ++i) {
      read_ahead({});
    }
  } else if (!end_read_) {
    // Every byte of this buffer was taken, so it can be reused; a view handed out earlier ends
    // here.
    read_ahead(std::move(current_));
  }
  std::optional<Filled> next;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->ready.find(taken_);
      if (it != state_->ready.end()) {
        next.emplace(std::move(it->second));
        state_->ready.erase(it);
      }
    }
    if (next) {
      break;
    }
    // The wake-up may be for a later chunk, so the map is searched again.
    co_await state_->arrived.notified();
  }
  ++taken_;
  if (next->err != 0) {
    failed_ = core::IoError::from_errno(next->err, state_->path);
    co_return tl::unexpected(*failed_);
  }
  current_ = std::move(next->bytes);
  pos_ = 0;
  end_ = next->n;
  eof_ = next->n == 0;
  // A short chunk stops new reads but is not yet the end for the caller: the next refill takes a
  // read already asked for, which comes back empty and sets eof_. That needs kReadAhead to be at
  // least 2, or no read would be left to wait for.
  end_read_ = end_read_ || next->n < kChunk;
  co_return IoResult<void>();
}

Task<IoResult<std::size_t>> FileReader::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) {
    co_return 0;
  }
  IoResult<void> filled = co_await refill();
  if (!filled) {
    co_return tl::unexpected(std::move(filled).error());
  }
  const std::size_t n = std::min(buffer.size(), end_ - pos_);
  if (n > 0) {
    std::memcpy(buffer.data(), current_.data() + pos_, n);
    pos_ += n;
  }
  co_return n;
}

Task<IoResult<std::span<const std::uint8_t>>> FileReader::read_view(std::size_t max, std::vector<std::uint8_t>&) {
  if (max == 0) {
    co_return std::span<const std::uint8_t>();
  }
  IoResult<void> filled = co_await refill();
  if (!filled) {
    co_return tl::unexpected(std::move(filled).error());
  }
  const std::size_t n = std::min(max, end_ - pos_);
  const std::span<const std::uint8_t> out(current_.data() + pos_, n);
  pos_ += n;
  co_return out;
}

}  // namespace velnar::node::transport
