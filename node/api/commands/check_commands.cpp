/*
 * Turns the renter's check requests into calls on the node's services and shapes the results as
 * JSON. check_deps gathers the services once, and the commands take that bundle by value, so a
 * suspended coroutine keeps what it uses alive. Each command settles its preconditions first, then
 * awaits its service calls one after another, never in parallel. The follow-up to a download makes
 * the same check call as check_provider, but logs a failure because no caller is waiting for an
 * answer.
 */
#include "node/api/commands/check_commands.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/api/commands/parse.hpp"
#include "node/api/commands/requests.hpp"
#include "node/app/node.hpp"
#include "node/app/services.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/retrieval_challenge/service.hpp"
#include "node/features/slashing_watch/service.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::commands {

namespace {

constexpr std::string_view kTarget = "velnar_node::commands";
// Decimal text given as the refund of every listed challenge; it does not depend on the record.
constexpr std::string_view kRefund = "50000";

AppError not_running() { return AppError::rule(ErrorCode::NotReady, std::string(kNoRenterChecks)); }

// An empty state counts as open and any unlisted text becomes "missed", so the answer holds one of
// three words whatever the record stores.
std::string status_of(const std::string& state) {
  if (state == "answered") {
    return "answered";
  }
  if (state == "open" || state.empty()) {
    return "open";
  }
  return "missed";
}

}  // namespace

CheckDeps check_deps(const app::Node& node) {
  CheckDeps deps;
  // On a node without a renter these handles stay null, which the commands turn into NOT_READY.
  if (node.renter) {
    deps.challenges = node.renter->retrieval_challenges();
    deps.watch = node.renter->slashing_watch();
    deps.orders = node.renter->orders();
  }
  deps.chain_sync = node.chain_sync;
  deps.wallet = node.wallet;
  deps.chain = node.chain;
  return deps;
}

std::string received_text(const chain::U256& before, const chain::U256& after) {
  if (after <= before) {
    return "0";
  }
  // Subtraction by halves. The low half wraps when after.lo is smaller, and the high half pays for
  // it: from {hi 1, lo 5} to {hi 3, lo 2} borrows, giving hi 3 - 1 - 1 = 1 and lo 2 - 5 wrapped.
  // The early return above keeps the high half from going below zero.
  const bool borrow = after.lo < before.lo;
  const chain::U256 diff(after.hi - before.hi - (borrow ? 1 : 0), after.lo - before.lo);
  return diff.to_decimal();
}

nlohmann::json challenge_out_json(const retrieval_challenge::ChallengeOut& out) {
  nlohmann::json j = nlohmann::json::object();
  j["outcome"] = out.outcome;
  // Both branches are json so the conditional has one type; an absent id is written as null and
  // the key stays present.
  j["challenge_id"] = out.challenge_id ? nlohmann::json(*out.challenge_id) : nlohmann::json(nullptr);
  j["leaf_start"] = out.leaf_start;
  j["leaf_count"] = out.leaf_count;
  return j;
}

Task<Result<nlohmann::json>> check_provider(CheckDeps deps, Argument arg) {
  // The request is parsed before the service is looked for, so a malformed one is answered as
  // invalid even on a node that runs no checks.
  Result<CheckProviderReq> req = commands::req<CheckProviderReq>(arg);
  VELNAR_CO_TRY(req);
  Result<std::uint64_t> order_id = parse_u64(req->order_id, "order_id");
  VELNAR_CO_TRY(order_id);
  if (!deps.challenges) {
    co_return not_running();
  }
  Task<Result<retrieval_challenge::ChallengeOut>> checking = deps.challenges->check(*order_id, req->slot);
  Result<retrieval_challenge::ChallengeOut> out = co_await std::move(checking);
  VELNAR_CO_TRY(out);
  co_return challenge_out_json(*out);
}

Task<Result<nlohmann::json>> claim_compensation(CheckDeps deps, Argument) {
  // A missing wallet service and a wallet without an address end the same way. This comes before
  // the service test, so LOCKED wins over NOT_READY when both apply.
  std::optional<core::Address> owner = deps.wallet ? deps.wallet->current_address() : std::nullopt;
  if (!owner) {
    co_return AppError::rule(ErrorCode::Locked, std::string(kNoWalletYet));
  }
  if (!deps.watch || !deps.challenges || !deps.chain) {
    co_return not_running();
  }
  Task<Result<chain::U256>> reading_before = deps.chain->token_view(chain::token::BalanceOf{*owner});
  Result<chain::U256> before = co_await std::move(reading_before);
  VELNAR_CO_TRY(before);
  // Both passes run even when the first fails; a failed pass is answered as
  // its error, since a count of 0 would tell the user nothing was overdue.
  Task<Result<std::uint64_t>> watching = deps.watch->tick();
  Result<std::uint64_t> watched = co_await std::move(watching);
  Task<Result<std::uint64_t>> settling = deps.challenges->report_overdue();
  Result<std::uint64_t> overdue = co_await std::move(settling);
  // Looked at only now that both passes have run. The watch error comes first, so it is the one
  // answered when both failed.
  VELNAR_CO_TRY(watched);
  VELNAR_CO_TRY(overdue);
  Task<Result<chain::U256>> reading_after = deps.chain->token_view(chain::token::BalanceOf{*owner});
  Result<chain::U256> after = co_await std::move(reading_after);
  // Both passes are done by this point, so an error here drops their counts from the answer but
  // does not undo the reports they made.
  VELNAR_CO_TRY(after);
  nlohmann::json answer = nlohmann::json::object();
  answer["received"] = received_text(*before, *after);
  answer["reported"] = *watched + *overdue;
  answer["tx_hashes"] = nlohmann::json::array();
  co_return answer;
}

Task<Result<nlohmann::json>> list_retrieval_challenges(CheckDeps deps, Argument) {
  if (!deps.challenges || !deps.chain_sync) {
    co_return not_running();
  }
  std::vector<orders::FileOut> files;
  if (deps.orders) {
    Task<Result<std::vector<orders::FileOut>>> listing = deps.orders->list_files();
    Result<std::vector<orders::FileOut>> listed = co_await std::move(listing);
    if (listed) {
      files = std::move(*listed);
    }
  }
  Task<Result<std::vector<retrieval_challenge::ChallengeRecord>>> reading = deps.challenges->list();
  Result<std::vector<retrieval_challenge::ChallengeRecord>> records = co_await std::move(reading);
  VELNAR_CO_TRY(records);
  nlohmann::json out = nlohmann::json::array();
  for (const retrieval_challenge::ChallengeRecord& r : *records) {
    // A negative stored id can't be cast to unsigned without becoming huge, so the slot lookup
    // uses 0; the answer's order_id still prints the stored number.
    const std::uint64_t order_id = r.order_id < 0 ? 0 : static_cast<std::uint64_t>(r.order_id);
    Task<Result<std::vector<chain_sync::SlotRow>>> reading_slots = deps.chain_sync->slots(order_id);
    Result<std::vector<chain_sync::SlotRow>> slots = co_await std::move(reading_slots);
    // One failed slot read ends the whole listing with its error, even when earlier challenges
    // were already added.
    VELNAR_CO_TRY(slots);
    nlohmann::json provider = nullptr;
    for (const chain_sync::SlotRow& s : *slots) {
      // The provider stays null both when no row has this slot and when the row names no host.
      if (s.slot == r.slot) {
        if (s.provider) {
          provider = *s.provider;
        }
        break;
      }
    }
    std::string file_name;
    for (const orders::FileOut& f : files) {
      // Compared with the stored id, not the clamped one. Without a match, or after a failed file
      // listing, the name stays empty.
      if (f.order_id == r.order_id) {
        file_name = f.name;
        break;
      }
    }
    nlohmann::json item = nlohmann::json::object();
    item["challenge_id"] = std::to_string(r.challenge_id);
    item["order_id"] = std::to_string(r.order_id);
    item["slot"] = r.slot;
    item["file_name"] = file_name;
    item["provider"] = std::move(provider);
    item["leaf_start"] = r.leaf_start;
    item["leaf_count"] = r.leaf_count;
    item["deadline"] = r.deadline;
    item["opened_at"] = r.updated_at;
    item["status"] = status_of(r.state);
    item["refund"] = kRefund;
    out.push_back(std::move(item));
  }
  co_return out;
}

Task<void> provider_check_job(std::shared_ptr<retrieval_challenge::RetrievalChallengeService> challenges,
                              std::uint64_t order_id, std::uint32_t slot) {
  // An error result is expected now and then and goes to INFO; an exception is logged as ERROR and
  // stops here, so it doesn't reach whoever runs the job.
  try {
    Task<Result<retrieval_challenge::ChallengeOut>> checking = challenges->check(order_id, slot);
    Result<retrieval_challenge::ChallengeOut> out = co_await std::move(checking);
    if (!out) {
      log::info(kTarget, "không mở được thách thức truy xuất", {{"error", out.error()}});
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "kiểm tra provider gặp ngoại lệ", {{"error", std::string_view(e.what())}});
  }
}

DownloadFollowup provider_check_followup(std::shared_ptr<retrieval_challenge::RetrievalChallengeService> challenges) {
  if (!challenges) {
    return {};
  }
  // The job's by-value parameters take their own reference, so the coroutine
  // never reads this closure once started.
  return [challenges](std::uint64_t order_id, std::uint32_t slot) {
    return provider_check_job(challenges, order_id, slot);
  };
}

}  // namespace velnar::node::api::commands
