// Unicode helpers for passwords and recovery words: code-point counts, white
// space (the Unicode White_Space property) trimming and splitting, full lower-case
// mapping and NFKD normalisation. Input is UTF-8; pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velnar::node::wallet {

// The number of Unicode characters (code points) of a UTF-8 text; an invalid
// byte sequence counts as one character per bad sequence.
std::size_t code_point_count(std::string_view utf8);

// The text without its leading and trailing Unicode white space.
std::string_view trim_space(std::string_view utf8);

// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string> split_space(std::string_view utf8);

// The full Unicode lower-case mapping (root locale), not ASCII only.
std::string to_lower(std::string_view utf8);

// The compatibility decomposition (NFKD) of a text.
std::string nfkd(std::string_view utf8);

}  // namespace velnar::node::wallet
