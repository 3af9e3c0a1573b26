// The control file: `control.json` in the data folder with the control port and
// the session token, for local tools. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::http {

inline constexpr const char* kControlFileName = "control.json";

struct ControlInfo {
  std::uint16_t port = 0;
  std::string token;

  // {"port":N,"token":"..."}: compact, these two members in this order.
  std::string to_json() const;
};

// 32 bytes from the CSPRNG as 64 lower-case hexadecimal characters.
Result<std::string> make_token();

// Writes `info` to `path` in one write, owner-only (0600, also over an older
// file of another mode). A symbolic link at `path` is not followed: Io error.
// A failed write leaves no file at `path`, not even an older one.
Result<void> write_control_file(const std::filesystem::path& path, const ControlInfo& info);

}  // namespace velnar::node::api::http
