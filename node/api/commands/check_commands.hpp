// The renter's check commands: check_provider probes a host and may open a
// retrieval challenge, claim_compensation reports hosts' misses now, and
// list_retrieval_challenges lists the challenges the renter opened; with them
// the provider-check job that follows a download for each failed host. Free
// functions over what they are given; the services are shared and safe from
// any task, so calls may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/api/commands/download_commands.hpp"
#include "node/api/commands/argument.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::chain_sync {
class ChainSyncService;
}
namespace velnar::node::orders {
class OrdersService;
}
namespace velnar::node::retrieval_challenge {
class RetrievalChallengeService;
struct ChallengeOut;
}
namespace velnar::node::slashing_watch {
class SlashingWatchService;
}
namespace velnar::node::wallet {
class WalletService;
}

namespace velnar::node::api::commands {

inline constexpr std::string_view kNoWalletYet = "No wallet yet: create, import or connect one first.";
inline constexpr std::string_view kNoRenterChecks = "The renter's checks are not running.";

// What the check commands use of the node; a missing service makes the
// command that needs it fail with NOT_READY kNoRenterChecks.
struct CheckDeps {
  std::shared_ptr<retrieval_challenge::RetrievalChallengeService> challenges;
  std::shared_ptr<slashing_watch::SlashingWatchService> watch;
  std::shared_ptr<orders::OrdersService> orders;  // file names only; may be null
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync;
  std::shared_ptr<wallet::WalletService> wallet;
  std::optional<chain::Chain> chain;  // the payment token's balance
};

// The node's services as the check commands use them.
CheckDeps check_deps(const app::Node& node);

// {"order_id": decimal text, "slot": unsigned 32-bit number}: one check of
// the slot, answered as {"challenge_id" (number or null), "leaf_count",
// "leaf_start", "outcome"}. Invalid "Invalid request: {}." or "Invalid
// order_id." before any work; then the check's errors.
Task<Result<nlohmann::json>> check_provider(CheckDeps deps, Argument arg);

// Ignores its argument. Reads the balance, runs one watch pass and one
// settlement of overdue challenges, reads the balance again and answers
// {"received": decimal text (0 when it fell), "reported": number,
// "tx_hashes": []}. LOCKED kNoWalletYet without a wallet; a balance read's
// error; when a pass failed, the first pass error (never a count of 0).
Task<Result<nlohmann::json>> claim_compensation(CheckDeps deps, Argument arg);

// Ignores its argument. The renter's challenges, highest id first, each with
// its file name and the slot's host. The challenge list's and slot reads'
// errors; a failed file list only empties the names.
Task<Result<nlohmann::json>> list_retrieval_challenges(CheckDeps deps, Argument arg);

// after - before as decimal text; "0" when the balance did not grow.
std::string received_text(const chain::U256& before, const chain::U256& after);

// The JSON form of a check's result.
nlohmann::json challenge_out_json(const retrieval_challenge::ChallengeOut& out);

// One check of a slot whose host failed during a download; a failed check is
// logged at INFO. Never throws; not cancellable.
Task<void> provider_check_job(std::shared_ptr<retrieval_challenge::RetrievalChallengeService> challenges,
                              std::uint64_t order_id, std::uint32_t slot);

// The download jobs' follow-up running provider_check_job; empty without a service.
DownloadFollowup provider_check_followup(std::shared_ptr<retrieval_challenge::RetrievalChallengeService> challenges);

}  // namespace velnar::node::api::commands
