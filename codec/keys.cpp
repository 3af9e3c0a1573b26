#include "codec/keys.hpp"

#include <array>
#include <cstdint>

namespace velnar::codec {
namespace {

// 18 ASCII bytes, root-key derivation version 2. Part of the stored format:
// changing it would lose access to every manifest sealed under the old keys.
constexpr std::array<std::uint8_t, 18> kRootKeyTag = {'v', 'e', 'l', 'n', 'a', 'r', '/', 'r', 'o',
                                                      'o', 't', '-', 'k', 'e', 'y', '/', 'v', '2'};

}  // namespace

core::Bytes32 root_key_from_secret_key(const core::Bytes32& secret_key) {
  return core::TinyKeccak::hash_parts({kRootKeyTag, secret_key});
}

}  // namespace velnar::codec
