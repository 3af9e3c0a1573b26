/*
 * Gives proof errors their text and compiles the proof templates for TinyKeccak once.
 */
#include "core/multiproof.hpp"

#include "core/merkle_impl.hpp"

namespace velnar::core {

std::string MultiproofError::display() const {
  if (kind == Kind::Io) {
    return io.display();
  }
  return "invalid leaf indices";
}

template tl::expected<Multiproof, MultiproofError> Tree::multiproof<TinyKeccak>(
    LeafSource&, std::span<const std::uint64_t>) const;
// Pairs with the header's extern template, which keeps including files from instantiating this one
// implicitly.
template bool verify_multiproof<TinyKeccak>(const Hash&, std::uint64_t, std::span<const std::uint64_t>,
                                            std::span<const Bytes32>, std::span<const Hash>);

}  // namespace velnar::core
