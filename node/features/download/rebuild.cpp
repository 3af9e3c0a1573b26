#include "node/features/download/rebuild.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"

namespace velnar::node::download {

namespace {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

AppError io_error(const std::filesystem::path& path, int err = errno) {
  return AppError::io(core::IoError::from_errno(err, path.string()));
}

Result<Fd> open_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    return io_error(path);
  }
  return Fd(fd);
}

// Reads exactly buf.size() bytes at `offset`.
Result<void> read_at(const Fd& fd, std::span<std::uint8_t> buf, std::uint64_t offset,
                     const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return io_error(path);
    }
    if (n == 0) {
      return io_error(path, EIO);  // the shard file is shorter than verified
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(const Fd& fd, core::ByteView data, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return io_error(path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Restores every missing data shard into work_dir / "restored-{i}.shard",
// one stripe of every shard in memory at a time. Answers the data shard files
// in index order.
Result<std::vector<std::filesystem::path>> data_files(const RebuildInput& in) {
  const std::uint32_t k = in.k;
  std::vector<std::filesystem::path> out(k);
  std::vector<std::uint32_t> missing;
  for (std::uint32_t i = 0; i < k; ++i) {
    auto it = in.shards.find(i);
    if (it != in.shards.end()) {
      out[i] = it->second;
    } else {
      missing.push_back(i);
      out[i] = in.work_dir / ("restored-" + std::to_string(i) + ".shard");
    }
  }
  if (missing.empty()) {
    return out;
  }
  const std::size_t recovery_count = 2 * std::size_t{k};
  if (auto unsupported = codec::rs_unsupported(k, recovery_count, static_cast<std::size_t>(in.shard_len))) {
    return AppError::codec(codec::CodecError::erasure(*unsupported));
  }
  struct Input {
    std::uint32_t index;
    Fd fd;
    std::filesystem::path path;
    std::vector<std::uint8_t> buf;
  };
  std::vector<Input> inputs;
  for (const auto& [index, path] : in.shards) {
    VELNAR_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
    inputs.push_back(Input{index, std::move(fd), path, {}});
  }
  std::vector<Fd> restored_fds;
  std::vector<std::vector<std::uint8_t>> restored_bufs(missing.size());
  for (std::uint32_t i : missing) {
    VELNAR_TRY_ASSIGN(Fd fd, open_file(out[i], O_WRONLY | O_CREAT | O_EXCL));
    restored_fds.push_back(std::move(fd));
  }
  for (std::uint64_t offset = 0; offset < in.shard_len; offset += kStripeBytes) {
    const std::size_t len = static_cast<std::size_t>(std::min(kStripeBytes, in.shard_len - offset));
    std::vector<const std::uint8_t*> originals(k, nullptr);
    std::vector<const std::uint8_t*> recovery(recovery_count, nullptr);
    for (Input& input : inputs) {
      input.buf.resize(len);
      VELNAR_TRY(read_at(input.fd, input.buf, offset, input.path));
      if (input.index < k) {
        originals[input.index] = input.buf.data();
      } else {
        recovery[input.index - k] = input.buf.data();
      }
    }
    std::vector<std::uint8_t*> restored(k, nullptr);
    for (std::size_t m = 0; m < missing.size(); ++m) {
      restored_bufs[m].resize(len);
      restored[missing[m]] = restored_bufs[m].data();
    }
    if (auto decoded = codec::rs_decode_into(originals, recovery, restored, len); !decoded) {
      return AppError::codec(codec::CodecError::erasure(decoded.error()));
    }
    for (std::size_t m = 0; m < missing.size(); ++m) {
      VELNAR_TRY(write_all(restored_fds[m], restored_bufs[m], out[missing[m]]));
    }
  }
  return out;
}

// The data shards one after another, cut to `limit` bytes.
class ShardsReader final : public codec::ByteReader {
 public:
  ShardsReader(std::vector<Fd> files, std::uint64_t shard_len, std::uint64_t limit)
      : files_(std::move(files)), shard_len_(shard_len), left_(limit) {}

  tl::expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buf) override {
    if (left_ == 0 || buf.empty()) {
      return 0;
    }
    const std::size_t file = static_cast<std::size_t>(pos_ / shard_len_);
    const std::uint64_t within = pos_ % shard_len_;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), left_, shard_len_ - within}));
    ssize_t n = 0;
    do {
      n = ::pread(files_.at(file).get(), buf.data(), want, static_cast<off_t>(within));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return tl::unexpected(core::IoError::from_errno(errno, "shard"));
    }
    if (n == 0) {
      return tl::unexpected(core::IoError::from_errno(EIO, "shard"));
    }
    pos_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  std::optional<std::uint64_t> remaining() const override { return left_; }

 private:
  std::vector<Fd> files_;
  std::uint64_t shard_len_;
  std::uint64_t pos_ = 0;
  std::uint64_t left_;
};

AppError stream_error(codec::StreamError error) {
  if (auto* codec_error = std::get_if<codec::CodecError>(&error)) {
    return AppError::codec(std::move(*codec_error));
  }
  return AppError::io(std::get<core::IoError>(std::move(error)));
}

}  // namespace

Result<std::uint64_t> rebuild(const RebuildInput& in) {
  if (in.k == 0 || in.shard_len == 0) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  VELNAR_TRY_ASSIGN(std::vector<std::filesystem::path> paths, data_files(in));
  std::vector<Fd> files;
  for (const auto& path : paths) {
    VELNAR_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
    files.push_back(std::move(fd));
  }
  const std::uint64_t data_len = std::uint64_t{in.k} * in.shard_len;
  if (data_len < codec::kHeaderSize) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  // The header tells how much of the data is the stream.
  std::vector<std::uint8_t> head(codec::kHeaderSize);
  std::size_t got = 0;
  for (std::size_t f = 0; got < head.size(); ++f) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(head.size() - got, in.shard_len));
    VELNAR_TRY(read_at(files.at(f), std::span<std::uint8_t>(head).subspan(got, want), 0, paths.at(f)));
    got += want;
  }
  auto header = codec::Header::decode(head);
  if (!header) {
    return AppError::codec(header.error());
  }
  const std::uint64_t stream_len = codec::ciphertext_len(header->plaintext_len);
  if (stream_len > data_len) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  VELNAR_TRY_ASSIGN(Fd out, open_file(in.out, O_WRONLY | O_CREAT | O_EXCL));
  ShardsReader reader(std::move(files), in.shard_len, stream_len);
  codec::FdWriter writer(out.get());
  codec::FileKey key{};
  std::copy(in.key.begin(), in.key.end(), key.begin());
  auto written = codec::decrypt_stream(key, reader, writer);
  key.fill(0);
  if (!written) {
    return stream_error(std::move(written).error());
  }
  if (::fsync(out.get()) != 0) {
    return io_error(in.out);
  }
  return *written;
}

}  // namespace velnar::node::download
