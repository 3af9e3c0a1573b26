// Names of the preparation: file-system names as UTF-8 text, and the tar
// archive's size estimate per entry. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velnar::node::upload {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Archive bytes of a regular file's entry: its header (with a long-name
// record from 101 bytes of name) and its data in 512-byte blocks.
std::uint64_t tar_file_estimate(std::uint64_t name_len, std::uint64_t length);
// Archive bytes of a folder's entry (its name gains a '/', so a long-name
// record from 100 bytes).
std::uint64_t tar_folder_estimate(std::uint64_t name_len);
// The two closing blocks of an archive.
inline constexpr std::uint64_t kTarClosing = 1024;

}  // namespace velnar::node::upload
