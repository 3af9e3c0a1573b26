// The icons made from the brand mark: the packaging files in their formats and
// sizes, the window icon compiled in, and the same bytes on every run.
#include "desktop/main/window_icon.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/ipc/testing/test_files.hpp"

namespace velnar::desktop::main {
namespace {

namespace fs = std::filesystem;
using desktop::testing::read_file;

// Must end in the icons folder itself without a trailing slash, because the packaging paths begin
// with "icons/" and are joined to its parent.
const fs::path kIconDir = VELNAR_ICON_DIR;

// Reads four bytes, highest first: 00 00 01 00 gives 256. The casts keep bytes from 0x80 up from
// being sign-extended where char is signed. The caller makes sure that at + 4 lies within the
// text.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} << 24 | std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}
// Reads up to four bytes, lowest first, by starting at the last one: 20 00 gives 0, then 0 << 8 |
// 0x20 = 32.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(b[at + i]);
  }
  return v;
}

// The width of the RGBA PNG at `at` (its height must match), or 0 when it is not one.
std::uint32_t square_rgba_png(const std::string& b, std::size_t at = 0) {
  // The last byte read below is at + 25, hence the 26. The size test comes first because compare()
  // throws when its start lies past the end.
  if (b.size() < at + 26 || b.compare(at, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(at + 12, 4, "IHDR") != 0) {
    return 0;
  }
  const std::uint32_t w = be32(b, at + 16);
  // In a PNG header these two bytes are the bit depth and the colour type; 8 and 6 mean RGBA with
  // 8 bits a channel.
  const bool rgba = b[at + 24] == 8 && b[at + 25] == 6;
  return rgba && be32(b, at + 20) == w ? w : 0;
}

TEST(Icons, ThePackagingFilesComeInTheirOrderFormatsAndSizes) {
  const std::vector<std::string> order(kPackagingIcons.begin(), kPackagingIcons.end());
  EXPECT_EQ(order, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"}));
  const struct {
    std::string_view path;
    std::uint32_t size;
  } pngs[] = {{"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& c : pngs) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(square_rgba_png(read_file(kIconDir.parent_path() / c.path)), c.size);
  }

  // icns: the magic, the whole length, then typed entries each holding one PNG.
  const std::string icns = read_file(kIconDir / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::vector<std::string> entries;
  for (std::size_t at = 8; at + 8 <= icns.size();) {
    const std::uint32_t length = be32(icns, at + 4);
    // The length includes the entry's own 8 header bytes. Anything smaller is malformed, and a 0
    // would keep the loop in place for ever.
    ASSERT_GE(length, 8u);
    // An entry that is not a square RGBA PNG shows up as size 0, for example "ic07:0", and fails
    // the comparison below.
    entries.push_back(icns.substr(at, 4) + ":" + std::to_string(square_rgba_png(icns, at + 8)));
    at += length;
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"icp5:32", "ic07:128", "ic08:256", "ic09:512", "ic10:1024"}));

  // ico: the header, one directory row per image (256 written as 0), each
  // pointing at a PNG of that size.
  const std::string ico = read_file(kIconDir / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  const std::uint32_t count = le(ico, 4, 2);
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The header takes 6 bytes and each row 16, so the fourth row starts at 6 + 48 = 54.
    const std::size_t row = 6 + 16 * i;
    ASSERT_LE(row + 16, ico.size());
    // One byte holds at most 255, which is why 256 needs the special value.
    const std::uint32_t side = le(ico, row, 1) == 0 ? 256 : le(ico, row, 1);
    EXPECT_EQ(le(ico, row + 1, 1) == 0 ? 256 : le(ico, row + 1, 1), side);
    EXPECT_EQ(le(ico, row + 6, 2), 32u);
    const std::uint32_t length = le(ico, row + 8, 4);
    const std::uint32_t offset = le(ico, row + 12, 4);
    // Widened before adding, so that a large offset and length do not wrap around in 32 bits where
    // size_t is wider.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    EXPECT_EQ(square_rgba_png(ico, offset), side);
    sizes.push_back(side);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 32, 48, 256}));
}

TEST(Icons, TheWindowIconIsTheMarksRawPixelsWithItsRoundedCorners) {
  const auto icon = window_icon();
  // 4 * 32 * 32 bytes. The assertion stops the test before the pixel lookups below could run past
  // the span.
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.data()), icon.size()), read_file(kIconDir / "32x32.rgba"));
  // Alpha is the fourth byte of a pixel: for (16, 16) that is 4 * (16 * 32 + 16) + 3 = 2115.
  const auto alpha = [&](int x, int y) { return icon[4 * (y * kWindowIconSize + x) + 3]; };
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_LT(alpha(0, 0), 64) << "the corner lies outside the rounded square";
  // The mark's blue, not a blank or channel-swapped image.
  const unsigned char* centre_left = &icon[4 * (16 * kWindowIconSize + 3)];
  // The pixel at x = 3, y = 16 starts at byte 2060, where index 0 is red and index 2 is blue;
  // swapped channels would reverse the comparison.
  EXPECT_GT(centre_left[2], centre_left[0]);
}

TEST(Icons, TheScriptMakesTheSameBytesEveryRun) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path out = fs::temp_directory_path() / ("velnar-icons-" + std::to_string(::getpid()));
  fs::remove_all(out);
  const std::string command = std::string(VELNAR_SOURCE_DIR) + "/scripts/make-icons " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (std::string name : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico", "32x32.rgba"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(out / name), read_file(kIconDir / name));
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace velnar::desktop::main
