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

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velnar::node::transport {

namespace {

AppError io_error(int err, const std::filesystem::path& path) {
  return AppError::io(core::IoError::from_errno(err, path.string()));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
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
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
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
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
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
  if (::fsync(fd.fd) != 0) {
    return fail(io_error(errno, tmp));
  }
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
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd < 0) {
    return io_error(errno, dir);
  }
  if (::fsync(dfd.fd) != 0) {
    return io_error(errno, dir);
  }
  return {};
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// The y coordinates (little-endian, sign bit clear) of the eight points of order
// 1, 2, 4 and 8: the identity (y = 1), (0, -1), the two points with y = 0, and the
// four points of order 8 with y = +-c. A key among them verifies forged signatures.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

}  // namespace

NodeSecretKey::NodeSecretKey(NodeSecretKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

NodeSecretKey& NodeSecretKey::operator=(NodeSecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

NodeSecretKey::~NodeSecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool is_ed25519_public_key(const NodeId& key) {
  // A compressed Edwards point (RFC 8032, 5.1.3): y in the low 255 bits
  // (little-endian), the sign of x in the top bit. It decodes when y < p and
  // (y^2 - 1) / (d y^2 + 1) is a square mod p, and x = 0 only with the sign clear.
  std::array<std::uint8_t, 32> y_bytes = key;
  y_bytes[31] &= 0x7f;
  const bool x_negative = (key[31] & 0x80) != 0;
  for (const auto& small : kSmallOrderY) {
    if (y_bytes == small) {
      return false;
    }
  }
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), t = bn();
  Bn one = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !e || !t || !one) {
    return false;
  }
  BIGNUM* praw = p.get();
  BIGNUM* draw = d.get();
  if (BN_hex2bn(&praw, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") == 0 ||
      BN_hex2bn(&draw, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3") == 0) {
    return false;
  }
  BN_one(one.get());
  if (BN_lebin2bn(y_bytes.data(), 32, y.get()) == nullptr || BN_cmp(y.get(), p.get()) >= 0) {
    return false;  // a non-canonical y
  }
  bool ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()) == 1;
  if (!ok) {
    return false;
  }
  if (BN_is_zero(x2.get())) {
    return !x_negative;
  }
  // Euler's criterion: x2^((p-1)/2) is 1 for a square.
  ok = BN_sub(e.get(), p.get(), one.get()) == 1 && BN_rshift1(e.get(), e.get()) == 1 &&
       BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()) == 1;
  return ok && BN_is_one(t.get());
}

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

void PrintTo(const NodeSecretKey&, std::ostream* os) { *os << "NodeSecretKey(..)"; }

Result<NodeSecretKey> load_or_create_key(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kNodeKeyFile;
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
  VELNAR_TRY(save_key(data_dir, key.reveal()));
  return key;
}

}  // namespace velnar::node::transport
