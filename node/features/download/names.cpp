#include "node/features/download/names.hpp"

namespace velnar::node::download {

std::string public_file_name(std::uint64_t order_id) { return "velnar-" + std::to_string(order_id) + ".bin"; }

std::string safe_file_name(std::string_view name, std::uint64_t order_id) {
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      continue;
    }
    out.push_back(c);
  }
  if (out.empty() || out == "." || out == "..") {
    return public_file_name(order_id);
  }
  return out;
}

std::filesystem::path part_path(const std::filesystem::path& target, std::string_view suffix) {
  std::filesystem::path out = target;
  out.replace_extension("velnar-part");
  out += "-";
  out += std::string(suffix);
  return out;
}

}  // namespace velnar::node::download
