// What `xprop -notype 32c _NET_WM_ICON` prints for a window whose only icon is
// the given raw RGBA rows: the size, then one ARGB number a pixel. Tests only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velnar::desktop::lib::testing {

inline std::string net_wm_icon_text(std::span<const unsigned char> rgba, int size) {
  std::string text = "_NET_WM_ICON = " + std::to_string(size) + ", " + std::to_string(size);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const std::uint32_t argb = std::uint32_t{rgba[i + 3]} << 24 | std::uint32_t{rgba[i]} << 16 |
                               std::uint32_t{rgba[i + 1]} << 8 | std::uint32_t{rgba[i + 2]};
    text += ", " + std::to_string(argb);
  }
  return text + "\n";
}

}  // namespace velnar::desktop::lib::testing
