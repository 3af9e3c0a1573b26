/*
 * Seals a 32-byte secret under a password into JSON text, opens such text again, and moves it to
 * and from disk. Both directions share the same derivation: scrypt gives 32 bytes, of which the
 * first half is the AES key and the second half keys the MAC over the ciphertext. Opening checks
 * structure, then parameter ranges, then hex sizes, then the MAC, and decrypts last, so each step
 * can rely on the ones before it. Writing goes through a temporary file and a rename. Failures
 * come back as values with a kind and a text.
 */
#include "node/features/wallet/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/hash.hpp"
#include "node/features/wallet/scrypt.hpp"

namespace velnar::node::wallet::keystore {
namespace {

using Json = nlohmann::json;
using Kind = KeystoreError::Kind;

// A damaged or hostile file must not make scrypt take gigabytes.
constexpr std::uint64_t kMaxScryptMemory = 512ULL * 1024 * 1024;

tl::unexpected<KeystoreError> error(Kind kind, std::string message) {
  return tl::unexpected<KeystoreError>(KeystoreError{kind, std::move(message)});
}

// Reports the oldest error in the thread's OpenSSL queue and clears the rest, so a later failure
// does not pick up a stale one. With an empty queue the result is `what` alone.
std::string openssl_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::array<char, 256> buffer{};
  if (code != 0) {
    ERR_error_string_n(code, buffer.data(), buffer.size());
  }
  return std::string(what) + (code != 0 ? std::string(": ") + buffer.data() : std::string());
}

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes pairs of digits after an optional 0x: "4f" gives 4 * 16 + 15 = 79. An odd length is
// refused, but an empty text succeeds with an empty `out`, so callers that need a fixed size must
// check it. After a bad digit `out` may hold the bytes decoded so far.
bool from_hex(std::string_view s, std::vector<std::uint8_t>& out) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
  }
  if (s.size() % 2 != 0) {
    return false;
  }
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_digit(s[i]);
    int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Fills all 32 bytes of `out`. encrypt and decrypt must both go through here with the same salt
// and parameters, or the keys differ and the MAC check fails.
bool derive(std::string_view password, const std::vector<std::uint8_t>& salt, ScryptParams params, Secret32& out) {
  return wallet::scrypt(password, salt, params.n, params.r, params.p, kMaxScryptMemory,
                        std::span<std::uint8_t>(out.data(), out.size()));
}

// AES-128-CTR; encryption and decryption are the same operation.
bool aes_128_ctr(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::size_t size,
                 std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    return false;
  }
  int written = 0;
  int final_written = 0;
  // The chain stops at the first failing call, yet the context is still freed below. CTR is a
  // stream mode without padding, so the output length must equal the input length, which the
  // return value checks.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + written, &final_written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && static_cast<std::size_t>(written + final_written) == size;
}

// Hashes bytes 16 to 31 of the derived key, then the ciphertext. `derived` must point to at least
// 32 bytes; bytes 0 to 15 are left out because they serve as the AES key.
core::Hash mac_of(const std::uint8_t* derived, const std::vector<std::uint8_t>& ciphertext) {
  core::KeccakSponge sponge;
  sponge.update(core::ByteView(derived + 16, 16));
  sponge.update(ciphertext);
  return sponge.finalize();
}

// Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12, which with four dashes makes 36
// characters. The version and variant bits must already be set in `b`.
std::string uuid_v4(const std::array<std::uint8_t, 16>& b) {
  std::string hex = to_hex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The pointer refers into `object` and is valid only while that document lives unchanged. Null
// means that the member is absent or that `object` is not a JSON object, so lookups can be chained
// without a type check first.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool read_string(const Json& object, const char* name, std::string& out) {
  const Json* m = member(object, name);
  if (m == nullptr || !m->is_string()) {
    return false;
  }
  out = m->get<std::string>();
  return true;
}

// Accepts only numbers the parser stored as unsigned integers: 3 passes, while -3, 3.0 and "3" do
// not. `out` keeps its value on failure.
bool read_uint(const Json& object, const char* name, std::uint64_t& out) {
  const Json* m = member(object, name);
  if (m == nullptr || !m->is_number_unsigned()) {
    return false;
  }
  out = m->get<std::uint64_t>();
  return true;
}

// Closes a descriptor on every path.
struct Fd {
  // -1 means there is nothing to close. Code that closes the descriptor itself must set this back
  // to -1, or the destructor would close the number a second time, perhaps after another thread
  // has been given it.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

KeystoreResult<std::string> encrypt(const Secret32& secret, std::string_view password, ScryptParams params) {
  std::vector<std::uint8_t> salt(32);
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 16> id{};
  if (RAND_bytes(salt.data(), 32) != 1 || RAND_bytes(iv.data(), 16) != 1 || RAND_bytes(id.data(), 16) != 1) {
    return error(Kind::Crypto, openssl_text("random source failed"));
  }
  // Bytes 6 and 8 carry the UUID's version and variant: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF. The other bits stay random.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  Secret32 derived;
  if (!derive(password, salt, params, derived)) {
    return error(Kind::Crypto, openssl_text("scrypt failed"));
  }
  std::vector<std::uint8_t> ciphertext(32);
  if (!aes_128_ctr(derived.data(), iv.data(), secret.data(), 32, ciphertext.data())) {
    return error(Kind::Crypto, openssl_text("AES-128-CTR failed"));
  }
  // The MAC covers the ciphertext, not the secret, so decrypt can check the password before it
  // decrypts anything.
  const core::Hash mac = mac_of(derived.data(), ciphertext);
  // nlohmann's default object keeps keys sorted, which is the file's member order.
  Json doc = {
      {"crypto",
       {{"cipher", "aes-128-ctr"},
        {"cipherparams", {{"iv", to_hex(iv.data(), iv.size())}}},
        {"ciphertext", to_hex(ciphertext.data(), ciphertext.size())},
        {"kdf", "scrypt"},
        {"kdfparams",
         {{"dklen", 32}, {"n", params.n}, {"p", params.p}, {"r", params.r}, {"salt", to_hex(salt.data(), salt.size())}}},
        {"mac", to_hex(mac.data(), mac.size())}}},
      {"id", uuid_v4(id)},
      {"version", 3},
  };
  return doc.dump();
}

KeystoreResult<Secret32> decrypt(std::string_view json, std::string_view password) {
  // The last argument turns parse exceptions off; bad input gives a discarded value, which the
  // next test catches.
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return error(Kind::Malformed, "key file is not a JSON object");
  }
  std::uint64_t version = 0;
  if (!read_uint(doc, "version", version) || version != 3) {
    return error(Kind::Malformed, "key file is not version 3");
  }
  // Either spelling of the section name is read; the lower-case one wins when both are present.
  const Json* crypto = member(doc, "crypto");
  if (crypto == nullptr) {
    crypto = member(doc, "Crypto");
  }
  if (crypto == nullptr || !crypto->is_object()) {
    return error(Kind::Malformed, "key file has no crypto section");
  }
  std::string cipher, kdf, ciphertext_hex, mac_hex, iv_hex, salt_hex;
  if (!read_string(*crypto, "cipher", cipher) || cipher != "aes-128-ctr") {
    return error(Kind::Malformed, "key file cipher is not aes-128-ctr");
  }
  if (!read_string(*crypto, "kdf", kdf) || kdf != "scrypt") {
    return error(Kind::Malformed, "key file kdf is not scrypt");
  }
  const Json* cipherparams = member(*crypto, "cipherparams");
  const Json* kdfparams = member(*crypto, "kdfparams");
  if (cipherparams == nullptr || kdfparams == nullptr || !read_string(*cipherparams, "iv", iv_hex) ||
      !read_string(*crypto, "ciphertext", ciphertext_hex) || !read_string(*crypto, "mac", mac_hex) ||
      !read_string(*kdfparams, "salt", salt_hex)) {
    return error(Kind::Malformed, "key file lacks a required member");
  }
  std::uint64_t dklen = 0, n = 0, r = 0, p = 0;
  if (!read_uint(*kdfparams, "dklen", dklen) || !read_uint(*kdfparams, "n", n) || !read_uint(*kdfparams, "r", r) ||
      !read_uint(*kdfparams, "p", p)) {
    return error(Kind::Malformed, "key file scrypt parameters are missing");
  }
  // The order matters: r must be non-zero before the division, and r below 2^32 keeps 128 * r and
  // r * p within 64 bits. A power of two shares no bit with its predecessor: 1024 & 1023 is 0, but
  // 1000 & 999 is 992. With r = 8 the memory limit allows n up to 2^29 / 2^10 = 524288. A huge r
  // makes the quotient 0, which refuses every n.
  if (dklen != 32 || n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0 || r > 0xFFFFFFFFULL || p > 0xFFFFFFFFULL ||
      n > kMaxScryptMemory / (128 * r) || r * p >= (1ULL << 30)) {
    return error(Kind::Malformed, "key file scrypt parameters are not supported");
  }
  std::vector<std::uint8_t> iv, ciphertext, mac, salt;
  // The IV, ciphertext and MAC sizes are fixed because the cipher and the comparison below read
  // 16, 32 and 32 bytes from them. The salt may have any length.
  if (!from_hex(iv_hex, iv) || iv.size() != 16 || !from_hex(ciphertext_hex, ciphertext) || ciphertext.size() != 32 ||
      !from_hex(mac_hex, mac) || mac.size() != 32 || !from_hex(salt_hex, salt)) {
    return error(Kind::Malformed, "key file holds a bad hex field");
  }
  Secret32 derived;
  ScryptParams params{n, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(p)};
  if (!derive(password, salt, params, derived)) {
    return error(Kind::Crypto, openssl_text("scrypt failed"));
  }
  const core::Hash expected = mac_of(derived.data(), ciphertext);
  // The comparison takes the same time wherever the bytes differ. It has to come before
  // decryption, since CTR turns the ciphertext into some 32 bytes under any key and reports no
  // error. An altered ciphertext or salt also ends here as WrongPassword.
  if (CRYPTO_memcmp(expected.data(), mac.data(), 32) != 0) {
    return error(Kind::WrongPassword, "key file MAC does not match");
  }
  Secret32 secret;
  if (!aes_128_ctr(derived.data(), iv.data(), ciphertext.data(), 32, secret.data())) {
    return error(Kind::Crypto, openssl_text("AES-128-CTR failed"));
  }
  return secret;
}

tl::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) {
      return tl::unexpected(ec);
    }
  }
  // An existing entry is accepted for now; the stat below decides whether it is a folder. Trying
  // mkdir first leaves no gap between a check and the creation.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

KeystoreResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // overwrites the X characters in this string, so `temp` then holds the real name for unlink and
  // rename.
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  Fd file;
  file.fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mkostemp creates the file 0600
  if (file.fd < 0) {
    return error(Kind::Io, errno_text("cannot create a temporary key file", errno));
  }
  // Saves errno first, because unlink may change it before the message is built. Use it only while
  // the temporary name still exists, which is until the rename succeeds.
  auto fail_with = [&](std::string_view what) {
    const int err = errno;
    ::unlink(temp.c_str());
    return error(Kind::Io, errno_text(what, err));
  };
  if (::fchmod(file.fd, 0600) != 0) {
    return fail_with("cannot restrict the key file");
  }
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the data, so the loop goes on from `done`; a signal that
    // interrupts it just causes another try.
    ssize_t n = ::write(file.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_with("cannot write the key file");
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(file.fd) != 0) {
    return fail_with("cannot flush the key file");
  }
  // Closed by hand because the destructor would drop the error.
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return fail_with("cannot close the key file");
  }
  file.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail_with("cannot move the key file into place");
  }
  Fd folder;
  folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Makes the rename itself durable. On a failure here the new content is already under `path`,
  // although the caller gets an Io error.
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) {
    return error(Kind::Io, errno_text("cannot flush the key folder", errno));
  }
  return {};
}

KeystoreResult<std::string> read_file(const std::filesystem::path& path) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    return error(Kind::Io, errno_text("cannot open the key file", errno));
  }
  std::string out;
  std::array<char, 4096> buffer{};
  while (true) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return error(Kind::Io, errno_text("cannot read the key file", errno));
    }
    if (n == 0) {
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use stays near 1 MiB even for an endless source. A file
    // of exactly 1048576 bytes still passes.
    if (out.size() > (1U << 20)) {
      return error(Kind::Malformed, "key file is too large");
    }
  }
  return out;
}

KeystoreResult<void> write_key_file(const std::filesystem::path& path, const Secret32& secret,
                                    std::string_view password, ScryptParams params) {
  // Encryption finishes before the disk is touched, so a failure here leaves an existing key file
  // as it was.
  auto json = encrypt(secret, password, params);
  if (!json) {
    return tl::unexpected(std::move(json).error());
  }
  return write_file_atomic(path, *json);
}

KeystoreResult<Secret32> read_key_file(const std::filesystem::path& path, std::string_view password) {
  auto json = read_file(path);
  if (!json) {
    return tl::unexpected(std::move(json).error());
  }
  return decrypt(*json, password);
}

}  // namespace velnar::node::wallet::keystore
