/*
 * Keeps the node's Ed25519 secret key in a file under the data folder and derives the public key
 * from it. load_or_create_key returns a stored 32-byte key, or draws a new one, creates the folder
 * and saves the key before returning it. Key copies held in local buffers are wiped once used, and
 * NodeSecretKey wipes its own bytes when moved from or destroyed. File errors carry the errno and
 * the path concerned.
 */
#include "node/shared/integrations/transport/node_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "signal/sign.hpp"

namespace velnar::node::transport {

namespace {

AppError io_error(int err, const std::filesystem::path& path) {
  return AppError::io(core::IoError::from_errno(err, path.string()));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  // A negative value means no descriptor is owned, so the destructor closes nothing.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Gives up ownership, so a caller that closes the descriptor itself does not have it closed
  // again by the destructor.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

enum class ReadOutcome { Key, Missing, WrongLength };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::array<std::uint8_t, 32> key{};
};

// Reads at most 33 bytes: enough to tell a 32-byte file from any other.
Result<ReadResult> read_key_file(const std::filesystem::path& path) {
  ReadResult out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) {
      return out;
    }
    return io_error(errno, path);
  }
  std::array<std::uint8_t, 33> buf{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop runs until the end of the file or a full
  // buffer. A 31-byte file stops at 31 and a 40-byte file at 33; both are WrongLength.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // errno is saved first because the calls that follow may change it.
      const int err = errno;
      OPENSSL_cleanse(buf.data(), buf.size());
      return io_error(err, path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == 32) {
    out.outcome = ReadOutcome::Key;
    std::memcpy(out.key.data(), buf.data(), 32);
  } else {
    out.outcome = ReadOutcome::WrongLength;
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

// Creates `dir` and its missing parents, new ones owner-only.
Result<void> make_dirs(const std::filesystem::path& dir) {
  // Collected deepest first and created in reverse: for /a/b/c with only /a present, the list is
  // /a/b/c, /a/b, and /a/b is made first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    missing.push_back(p);
    // The root is its own parent; without this stop the walk would not end.
    if (p == p.parent_path()) {
      break;
    }
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because someone else may create the folder in between; the stat below
    // then rejects anything that is not a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return io_error(errno, *it);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return io_error(errno, dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return io_error(ENOTDIR, dir);
  }
  return {};
}

Result<void> write_fully(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return io_error(errno, path);
    }
    if (n == 0) {
      return AppError::io(core::IoError::of_kind(core::IoKind::WriteZero, path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Temporary file, fsync, rename over the key file, fsync of the folder.
Result<void> save_key(const std::filesystem::path& dir, const std::array<std::uint8_t, 32>& key) {
  const std::filesystem::path path = dir / kNodeKeyFile;
  const std::filesystem::path tmp = dir / (std::string(kNodeKeyFile) + ".tmp");
  // A temporary file left by a crash is ours to replace.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return io_error(errno, tmp);
  }
  // O_EXCL insists on a new file and O_NOFOLLOW refuses a symbolic link, so the key goes only into
  // a file created here, with mode 0600 from the start.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) {
    return io_error(errno, tmp);
  }
  auto fail = [&](AppError e) -> Result<void> {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return e;
  };
  // The umask may only take bits away; make sure the owner can read and write.
  if (::fchmod(fd.fd, 0600) != 0) {
    return fail(io_error(errno, tmp));
  }
  if (auto w = write_fully(fd.fd, key.data(), key.size(), tmp); !w) {
    return fail(std::move(w).error());
  }
  // The content must reach the disk before the rename, or a crash could leave the key's name on an
  // incomplete file.
  if (::fsync(fd.fd) != 0) {
    return fail(io_error(errno, tmp));
  }
  // close can still report a write error, so it is checked. The descriptor is released first,
  // which is why failures from here on only unlink.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_error(err, tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_error(err, path);
  }
  // Syncing the folder makes the rename itself durable. An error from here on is returned although
  // the new key file is already in place.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd < 0) {
    return io_error(errno, dir);
  }
  if (::fsync(dfd.fd) != 0) {
    return io_error(errno, dir);
  }
  return {};
}

}  // namespace

// Copying the array leaves the source's bytes intact, so they are wiped to keep a single copy.
NodeSecretKey::NodeSecretKey(NodeSecretKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

NodeSecretKey& NodeSecretKey::operator=(NodeSecretKey&& other) noexcept {
  // Without this check, assigning a key to itself would wipe it.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

NodeSecretKey::~NodeSecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool is_ed25519_public_key(const NodeId& key) { return signal::is_strong_ed25519_point(key); }

NodeId NodeSecretKey::public_key() const {
  NodeId out{};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()), &EVP_PKEY_free);
  std::size_t len = out.size();
  // Every 32-byte seed is a valid Ed25519 key: failing here is a broken crypto library.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

// Prints a fixed text so that a failing test does not show the secret bytes.
void PrintTo(const NodeSecretKey&, std::ostream* os) { *os << "NodeSecretKey(..)"; }

Result<NodeSecretKey> load_or_create_key(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kNodeKeyFile;
  // Only a missing file or one of the wrong length leads to a new key; any other read error is
  // returned, so an unreadable key is not replaced.
  VELNAR_TRY_ASSIGN(ReadResult read, read_key_file(path));
  if (read.outcome == ReadOutcome::Key) {
    NodeSecretKey key(read.key);
    OPENSSL_cleanse(read.key.data(), read.key.size());
    return key;
  }
  std::array<std::uint8_t, 32> seed{};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return AppError::io(core::IoError::of_kind(core::IoKind::Other, "random source for the node key"));
  }
  NodeSecretKey key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  VELNAR_TRY(make_dirs(data_dir));
  // Saving comes before the return, so a caller does not get a new key whose save failed.
  VELNAR_TRY(save_key(data_dir, key.reveal()));
  return key;
}

}  // namespace velnar::node::transport
