#include "core/receipt.hpp"

namespace velnar::core {

// The digest of the node's own Keccak, compiled once here.
template Hash check_receipt_digest<TinyKeccak>(std::uint64_t, const Address&, const SpeedReceipt&);

}  // namespace velnar::core
