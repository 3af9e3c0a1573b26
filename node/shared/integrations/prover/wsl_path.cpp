/*
 * Turns host paths into UTF-8 text and into the form WSL sees.
 */
#include "node/shared/integrations/prover/wsl_path.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace velnar::node::prover {

std::string path_text(const std::filesystem::path& path) { return core::utf8_lossy(path.native()); }

std::string to_wsl_path(const std::filesystem::path& path) {
  std::string text = path_text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() >= 2 && text[1] == ':') {
    char drive = text[0];
    if (drive >= 'A' && drive <= 'Z') {
      drive = static_cast<char>(drive - 'A' + 'a');
    }
    // substr(2) drops the drive and its colon: "C:\data\x" becomes "C:/data/x", then
    // "/mnt/c/data/x".
    return "/mnt/" + std::string(1, drive) + text.substr(2);
  }
  return text;
}

}  // namespace velnar::node::prover
