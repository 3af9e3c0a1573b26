/*
 * Lists mounted disks and finds the free space under a path. The mount table is parsed into mount
 * points and sources, system_disks() adds the statvfs sizes, and disk_free() picks the mount that
 * holds the path. current_disks() sits between them and calls a replacement source when one is
 * set; that source is the only shared state, and a mutex guards it.
 */
#include "node/api/host/disks.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace velnar::node::api::host {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

// Reach this slot only with source_mutex() held.
DiskSource& source_slot() {
  static DiskSource s;
  return s;
}

std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto oct = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
    // A backslash counts as an escape only with three octal digits after it; otherwise it is
    // copied as it stands. For \040 the value is 0 × 64 + 4 × 8 + 0 = 32, a space.
    if (field[i] == '\\' && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether `mount` holds `path` by whole components ("/" holds every absolute path).
bool holds(std::string_view mount, std::string_view path) {
  if (mount.empty() || !path.starts_with(mount)) {
    return false;
  }
  if (mount.back() == '/' || path.size() == mount.size()) {
    return true;
  }
  // The equal-length case has returned already, so the index is in range. "/data" holds "/data/x"
  // but not "/database", where this character is 'b'.
  return path[mount.size()] == '/';
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_mountinfo(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) {
      f.push_back(std::move(w));
    }
    // id parent dev root mount options [optional ...] - fstype source superopts
    std::size_t dash = 6;
    // Six fixed fields come first, then any number of optional ones, so the lone dash has to be
    // searched for. With one optional field the dash is f[7] and the source f[9].
    while (dash < f.size() && f[dash] != "-") {
      ++dash;
    }
    if (dash + 2 >= f.size()) {
      continue;
    }
    // Decoded only after the split, since a decoded space would have cut the field in two.
    std::string mount = unescape(f[4]);
    std::string source = unescape(f[dash + 2]);
    // A mount point mounted again (bind mounts, containers) keeps its first
    // place; the later mount is the one on top, which statvfs measures.
    const auto seen = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == mount; });
    if (seen != out.end()) {
      seen->second = std::move(source);
      continue;
    }
    out.emplace_back(std::move(mount), std::move(source));
  }
  return out;
}

std::vector<Disk> system_disks() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) {
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Disk> out;
  for (auto& [mount, source] : parse_mountinfo(text.str())) {
    Disk d;
    struct statvfs st{};
    if (::statvfs(mount.c_str(), &st) == 0) {
      // Widened before multiplying so that the product is computed in 64 bits. A mount that
      // statvfs cannot measure stays in the list with zero sizes.
      d.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      d.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    d.path = std::move(mount);
    d.label = std::move(source);
    out.push_back(std::move(d));
  }
  return out;
}

void set_disk_source(DiskSource source) {
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(source);
}

std::vector<Disk> current_disks() {
  DiskSource source;
  {
    std::lock_guard lock(source_mutex());
    // Copies the function and calls it after the lock is released, so a slow source does not block
    // others and one that calls set_disk_source() does not deadlock.
    source = source_slot();
  }
  return source ? source() : system_disks();
}

std::uint64_t disk_free(const std::filesystem::path& path, const std::vector<Disk>& disks) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    // A path that does not exist yet is matched as written. One that exists is matched with its
    // symbolic links resolved, so the disk the data really lands on is found.
    resolved = path;
  }
  const std::string p = resolved.string();
  const Disk* best = nullptr;
  for (const Disk& d : disks) {
    if (holds(d.path, p) && (best == nullptr || d.path.size() >= best->path.size())) {
      best = &d;
    }
  }
  return best == nullptr ? 0 : best->free_bytes;
}

std::uint64_t disk_free(const std::filesystem::path& path) { return disk_free(path, current_disks()); }

}  // namespace velnar::node::api::host
