/*
 * Computes download names as text and paths only; nothing here looks at the disk, so callers must
 * handle a name already taken.
 */
#include "node/features/download/names.hpp"

#include <random>
#include <vector>

#include <openssl/rand.h>

namespace velnar::node::download {

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  // RAND_bytes returns 1 on success; otherwise every byte is drawn again from std::random_device.
  if (!raw.empty() && RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::random_device device;
    for (auto& b : raw) {
      b = static_cast<std::uint8_t>(device());
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (const std::uint8_t b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string public_file_name(std::uint64_t order_id) { return "velnar-" + std::to_string(order_id) + ".bin"; }

std::string safe_file_name(std::string_view name, std::uint64_t order_id) {
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and dropped as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      continue;
    }
    out.push_back(c);
  }
  // Tested after the filtering, since removing a control character between two dots leaves "..".
  if (out.empty() || out == "." || out == "..") {
    return public_file_name(order_id);
  }
  return out;
}

std::filesystem::path numbered_name(const std::filesystem::path& target, unsigned n) {
  if (n <= 1) {
    return target;
  }
  // Only the last extension is split off: a.tar.gz with n = 2 becomes "a.tar (2).gz".
  std::filesystem::path name = target.stem();
  name += " (" + std::to_string(n) + ")";
  name += target.extension();
  return target.parent_path() / name;
}

std::filesystem::path part_path(const std::filesystem::path& target, std::string_view suffix) {
  std::filesystem::path out = target;
  // Targets differing only in extension get the same base here, so the suffix must tell them
  // apart.
  out.replace_extension("velnar-part");
  out += "-";
  out += std::string(suffix);
  return out;
}

}  // namespace velnar::node::download
