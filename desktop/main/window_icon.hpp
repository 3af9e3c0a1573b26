// The application's icons, made from the interface's brand mark by
// scripts/make-icons when the executable is built: the window icon compiled
// in, and the packaging icons' paths in their order. Constant; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace velnar::desktop::main {

inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = 4 * kWindowIconSize * kWindowIconSize;

// The default window icon: 32 x 32 pixels of raw RGBA, row by row (4,096 bytes).
std::span<const unsigned char> window_icon();

// The packaging icons, relative to the shell's folder, in the order packagers take them.
inline constexpr std::array<std::string_view, 5> kPackagingIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

}  // namespace velnar::desktop::main
