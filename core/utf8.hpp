// UTF-8 text helpers: the lossy reading of arbitrary bytes and the tail of a
// text counted in characters. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velnar::core {

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD, one per
// maximal invalid subpart (the usual "lossy" reading).
std::string utf8_lossy(std::string_view bytes);

// The last `count` characters of valid UTF-8 text (the whole text when it is
// shorter), cut at a character boundary.
std::string_view utf8_tail(std::string_view text, std::size_t count);

}  // namespace velnar::core
