// WatchOnChain: WatchChain over the node's chain client; the report goes
// straight through the client's sender, never the outbox (the caller records
// it). No state of its own; immutable and safe from any number of tasks.
#pragma once

#include "node/features/slashing_watch/watch_chain.hpp"
#include "node/shared/integrations/chain/chain.hpp"

namespace velnar::node::slashing_watch {

inline constexpr std::string_view kInvalidAddressMessage = "Invalid address.";

class WatchOnChain final : public WatchChain {
 public:
  explicit WatchOnChain(chain::Chain chain) : chain_(std::move(chain)) {}

  Task<Result<std::string>> my_address() const override;
  Task<Result<Timing>> timing() const override;
  Task<Result<bool>> proven(std::string owner, std::string provider, std::uint64_t period,
                            std::uint64_t step) const override;
  Task<Result<std::uint64_t>> due_slots(std::string owner, std::string provider, std::uint64_t period,
                                        std::uint64_t step) const override;
  Task<Result<std::string>> report_missed(std::string owner, std::string provider, std::uint64_t period,
                                          std::uint64_t step) const override;

 private:
  const chain::Chain chain_;
};

}  // namespace velnar::node::slashing_watch
