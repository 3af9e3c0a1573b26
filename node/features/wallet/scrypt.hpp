// scrypt (RFC 7914) over PBKDF2-HMAC-SHA256. Written here rather than taken
// from OpenSSL because OpenSSL refuses N >= 2^(16 r), which key files in the
// wild use (n = 262144 with r = 1). Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velnar::node::wallet {

// Fills `out` with scrypt(password, salt, n, r, p). False when the parameters
// are out of range (n not a power of two above 1, r or p zero, r * p >= 2^30)
// or need more than `max_memory` bytes, or PBKDF2 fails.
bool scrypt(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t n, std::uint32_t r,
            std::uint32_t p, std::uint64_t max_memory, std::span<std::uint8_t> out);

}  // namespace velnar::node::wallet
