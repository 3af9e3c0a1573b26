#include "node/shared/integrations/transport/peer/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/runtime/blocking.hpp"

namespace velnar::node::transport {

struct FileReader::State {
  explicit State(int f) : fd(f), buf(kChunk) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  int fd;
  std::string path;
  std::vector<std::uint8_t> buf;
};

namespace {

struct OpenOutcome {
  int fd = -1;
  int err = 0;
};

struct ReadOutcome {
  ssize_t n = 0;
  int err = 0;
};

}  // namespace

Task<Result<std::unique_ptr<FileReader>>> FileReader::open(std::filesystem::path path) {
  std::string name = path.string();
  // The job and its task are named locals: GCC 12 destroys a capturing lambda
  // twice when it is a temporary inside a co_await expression.
  auto open_file = [name] {
    OpenOutcome out;
    out.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    out.err = out.fd < 0 ? errno : 0;
    return out;
  };
  Task<OpenOutcome> opening = runtime::blocking(std::move(open_file));
  OpenOutcome opened = co_await std::move(opening);
  if (opened.fd < 0) {
    co_return AppError::io(core::IoError::from_errno(opened.err, name));
  }
  auto state = std::make_shared<State>(opened.fd);
  state->path = std::move(name);
  co_return std::make_unique<FileReader>(std::move(state));
}

std::unique_ptr<FileReader> FileReader::adopt(int fd, std::string name) {
  auto state = std::make_shared<State>(fd);
  state->path = std::move(name);
  return std::make_unique<FileReader>(std::move(state));
}

Task<IoResult<void>> FileReader::refill() {
  if (pos_ < end_ || eof_) {
    co_return IoResult<void>();
  }
  std::shared_ptr<State> st = state_;
  auto read_chunk = [st] {
    ReadOutcome out;
    do {
      out.n = ::read(st->fd, st->buf.data(), st->buf.size());
    } while (out.n < 0 && errno == EINTR);
    out.err = out.n < 0 ? errno : 0;
    return out;
  };
  Task<ReadOutcome> reading = runtime::blocking(std::move(read_chunk));
  ReadOutcome r = co_await std::move(reading);
  if (r.n < 0) {
    co_return tl::unexpected(core::IoError::from_errno(r.err, state_->path));
  }
  pos_ = 0;
  end_ = static_cast<std::size_t>(r.n);
  eof_ = r.n == 0;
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
    std::memcpy(buffer.data(), state_->buf.data() + pos_, n);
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
  const std::span<const std::uint8_t> out(state_->buf.data() + pos_, n);
  pos_ += n;
  co_return out;
}

}  // namespace velnar::node::transport
