/*
 * Draws the random session token and publishes it with the port as a small JSON file on disk. The
 * token from make_token goes into a ControlInfo, which write_control_file turns into text before
 * it opens, restricts, writes and closes the file. Errors come back as Result values, and nothing
 * is shared between calls.
 */
#include "node/api/http/control_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/io_error.hpp"

namespace velnar::node::api::http {

std::string ControlInfo::to_json() const {
  nlohmann::ordered_json out;
  out["port"] = port;
  out["token"] = token;
  return out.dump();
}

Result<std::string> make_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return AppError::rule(ErrorCode::Crypto, "Could not draw a random control token.");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  // High nibble first: byte 0x3f gives '3', then 'f'.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0f];
  }
  return token;
}

Result<void> write_control_file(const std::filesystem::path& path, const ControlInfo& info) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; this is caught before the file is opened or
    // truncated.
    text = info.to_json();
  } catch (const std::exception& e) {
    return AppError::storage(e.what());
  }
  // O_TRUNC keeps the mode of an existing file, hence the fchmod; O_NOFOLLOW
  // refuses a planted link that would carry the token elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return AppError::io(core::IoError::from_errno(errno, "open " + path.string()));
  }
  // A half-written file would name a port and token that never serve: it goes.
  auto fail_with = [&](const char* what) {
    // Saved first, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return AppError::io(core::IoError::from_errno(err, std::string(what) + " " + path.string()));
  };
  if (::fchmod(fd, 0600) != 0) {
    return fail_with("chmod");
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so the next round resumes after the bytes already
    // taken.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_with("write");
    }
    written += static_cast<std::size_t>(n);
  }
  // close can still report a delayed write error, so success is known only after it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return AppError::io(core::IoError::from_errno(err, "close " + path.string()));
  }
  return {};
}

}  // namespace velnar::node::api::http
