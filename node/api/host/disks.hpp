// The mounted disks as the operating system lists them (mount table and
// statvfs figures) and the free bytes of the disk that holds a path. The list
// is read afresh on every call and nothing is kept. The process-wide disk
// source can be replaced (tests give a fixed table); safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velnar::node::api::host {

struct Disk {
  std::string path;   // the mount point
  std::string label;  // the mount source (device name)
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to an unprivileged user
  friend bool operator==(const Disk&, const Disk&) = default;
};

// (mount point, source) of each mount point of a mountinfo text, once, in the
// order of its first line and with the source of its last (the mount on top);
// octal escapes (\040 for a space) are decoded. Lines that do not read are
// skipped.
std::vector<std::pair<std::string, std::string>> parse_mountinfo(std::string_view text);

// /proc/self/mountinfo with each mount's statvfs sizes: total f_blocks and
// free f_bavail, both times f_frsize (0 when statvfs fails). Each mount point
// once, nothing else filtered out; empty when the table cannot be read.
std::vector<Disk> system_disks();

using DiskSource = std::function<std::vector<Disk>()>;
// The source list_disks and disk_free read (system_disks by default); an
// empty function restores the default.
void set_disk_source(DiskSource source);
std::vector<Disk> current_disks();

// The free bytes of the disk holding `path` (made canonical when it can be):
// among the mount points that are a prefix of it by whole components, the
// longest, the later one of equal length; 0 when none holds it.
std::uint64_t disk_free(const std::filesystem::path& path, const std::vector<Disk>& disks);
// The same over current_disks(). Never fails.
std::uint64_t disk_free(const std::filesystem::path& path);

}  // namespace velnar::node::api::host
