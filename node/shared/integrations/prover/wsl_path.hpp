// The WSL form of a host path, as a prover running inside WSL sees it. Pure.
#pragma once

#include <filesystem>
#include <string>

namespace velnar::node::prover {

// Backslashes become "/"; a drive "X:" at the start becomes "/mnt/x"; any
// other path keeps its text. Bytes that are not UTF-8 become U+FFFD.
std::string to_wsl_path(const std::filesystem::path& path);

// The path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velnar::node::prover
