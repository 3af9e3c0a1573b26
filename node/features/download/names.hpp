// File names of a download: the safe on-disk name of a manifest's file name,
// the public file's name and the unique temporary beside a target. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velnar::node::download {

// 2 * bytes lower-case hex digits of fresh random bytes: unique names and ids.
std::string random_hex(std::size_t bytes);

// "velnar-{order_id}.bin".
std::string public_file_name(std::uint64_t order_id);

// The last component of `name` split on "/" and "\", without control
// characters; a name that leaves nothing, "." or ".." becomes
// public_file_name(order_id). The result never leaves the folder it is joined to.
std::string safe_file_name(std::string_view name, std::uint64_t order_id);

// The n-th name a download tries for `target`: the target itself for n up to
// 1, then the stem with " (n)" before the extension, so report.pdf becomes
// "report (2).pdf" and notes "notes (2)".
std::filesystem::path numbered_name(const std::filesystem::path& target, unsigned n);

// The temporary a download writes before its rename: `target` with its
// extension replaced by (or, without one, extended with) "velnar-part" and
// "-{suffix}", so report.pdf with suffix "a1" becomes report.velnar-part-a1.
std::filesystem::path part_path(const std::filesystem::path& target, std::string_view suffix);

}  // namespace velnar::node::download
