// The few POSIX file steps the storage feature repeats: an owned descriptor,
// writing a whole buffer, syncing a folder and deleting a file that may be
// missing. Blocking; call them on the blocking pool or a build thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "core/io_error.hpp"

namespace velnar::node::storage::file_ops {

using IoResult = tl::expected<void, core::IoError>;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Closes now; the close's errno (a delayed write error shows here) or 0.
  int close();

 private:
  int fd_;
};

// Writes all of `bytes`, repeating partial writes; `context` names the file in errors.
IoResult write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& context);
// fsync of a folder, so that a rename or a new entry in it survives a crash.
IoResult sync_folder(const std::filesystem::path& folder);
// Deletes the file; a missing one is success.
IoResult unlink_if_present(const std::filesystem::path& path);

}  // namespace velnar::node::storage::file_ops
