#include "node/features/download/rebuild.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"
#include "node/features/upload/service.hpp"

namespace velnar::node::download {

namespace {

// Decryption spreads over at most this many threads.
constexpr std::uint64_t kMaxDecryptThreads = 4;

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

// Reads buf.size() bytes at `offset` of the data shards laid one after another.
Result<void> read_data_at(const std::vector<Fd>& files, const std::vector<std::filesystem::path>& paths,
                          std::uint64_t shard_len, std::span<std::uint8_t> buf, std::uint64_t offset) {
  while (!buf.empty()) {
    const std::size_t file = static_cast<std::size_t>(offset / shard_len);
    const std::uint64_t within = offset % shard_len;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), shard_len - within));
    VELNAR_TRY(read_at(files.at(file), buf.first(want), within, paths.at(file)));
    buf = buf.subspan(want);
    offset += want;
  }
  return {};
}

Result<void> write_all_at(const Fd& fd, core::ByteView data, std::uint64_t offset, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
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

// Opens the stream's segments on several threads, each with a decryptor of
// its own, and writes every piece at its place in `out`. As decrypt_stream
// but not in order: the error of the first failing segment stands, and what
// later segments wrote is the caller's to remove with the file.
Result<void> decrypt_segments(const codec::FileKey& key, const codec::HeaderBytes& head, std::uint64_t plaintext_len,
                              const std::vector<Fd>& files, const std::vector<std::filesystem::path>& paths,
                              std::uint64_t shard_len, const Fd& out, const std::filesystem::path& out_path) {
  const std::uint64_t count = codec::segment_count(plaintext_len);
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, AppError>> first_error;
  auto fail = [&](std::uint64_t index, AppError error) {
    std::lock_guard lock(mutex);
    if (!first_error || index < first_error->first) {
      first_error.emplace(index, std::move(error));
    }
  };
  auto failed_before = [&](std::uint64_t index) {
    std::lock_guard lock(mutex);
    return first_error && first_error->first < index;
  };
  auto work = [&] {
    try {
      codec::CodecResult<codec::Decryptor> dec = codec::Decryptor::create(key, head);
      if (!dec) {
        return fail(0, AppError::codec(dec.error()));
      }
      std::vector<std::uint8_t> buf;
      for (std::uint64_t i = next.fetch_add(1); i < count && !failed_before(i); i = next.fetch_add(1)) {
        const codec::SegmentSpan span = *codec::segment_span(plaintext_len, i);
        buf.resize(static_cast<std::size_t>(span.len) + codec::kTagSize);
        if (auto r = read_data_at(files, paths, shard_len, buf, span.offset); !r) {
          return fail(i, r.error());
        }
        if (auto r = dec->decrypt_segment_in_place(i, buf); !r) {
          return fail(i, AppError::codec(r.error()));
        }
        const core::ByteView piece(buf.data(), static_cast<std::size_t>(span.len));
        if (auto r = write_all_at(out, piece, (i * codec::kSegmentSize), out_path); !r) {
          return fail(i, r.error());
        }
      }
    } catch (const std::exception& e) {
      fail(0, AppError::storage(e.what()));
    }
  };
  const std::size_t threads =
      upload::parallelism(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxDecryptThreads)));
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back(work);
    }
    work();
  }
  if (first_error) {
    return std::move(first_error->second);
  }
  return {};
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
  codec::FileKey key{};
  std::copy(in.key.begin(), in.key.end(), key.begin());
  codec::HeaderBytes header_bytes{};
  std::copy(head.begin(), head.end(), header_bytes.begin());
  Result<void> written =
      decrypt_segments(key, header_bytes, header->plaintext_len, files, paths, in.shard_len, out, in.out);
  key.fill(0);
  VELNAR_TRY(written);
  if (::fsync(out.get()) != 0) {
    return io_error(in.out);
  }
  return header->plaintext_len;
}

}  // namespace velnar::node::download
