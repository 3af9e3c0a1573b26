// Fixed-size secret bytes (keys, seeds, derived keys) that are overwritten with
// zeros when destroyed or moved from, and a helper that wipes a text buffer.
// Plain values; a SecretBytes is as thread-safe as a std::array.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velnar::node::wallet {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe_memory(void* data, std::size_t size);
// Overwrites the text's characters and empties it.
void wipe(std::string& text);

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) {
      bytes_[i] = bytes[i];
    }
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::array<std::uint8_t, N>& bytes() { return bytes_; }
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  std::span<const std::uint8_t, N> view() const { return std::span<const std::uint8_t, N>(bytes_); }
  void clear() { wipe_memory(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using Secret32 = SecretBytes<32>;
using Seed = SecretBytes<64>;

}  // namespace velnar::node::wallet
