// The proof feature's records: proof attempts (ProofRecord, ProofState), the
// host's contract list (HostedContract), proof alerts (Alert), the per-order first-period cache
// entry, the result of one proof cycle, and the release reasons the cycle
// stores and the health rule compares. Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "node/shared/error/app_error.hpp"

namespace velnar::node::proofs {

// Why a stored shard was released, kept as its error text. Health compares
// the first byte for byte, so the writer and the reader share these.
inline constexpr std::string_view kReleaseTerminated = "hợp đồng bị chấm dứt sau lần trượt thứ hai";
inline constexpr std::string_view kReleaseNotProvider = "chỗ không còn thuộc provider";
inline constexpr std::string_view kReleaseExpired = "hết hạn, đã rút thế chấp";

enum class ProofState : std::uint8_t { Proving, Submitted, Accepted, Failed };

// "proving", "submitted", "accepted", "failed".
std::string_view proof_state_text(ProofState state);
// Exactly one of the four texts; otherwise Storage "Unknown proof state: {}.".
Result<ProofState> parse_proof_state(std::string_view text);

// One proof attempt record of (owner, check period, step).
struct ProofRecord {
  std::string owner;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  ProofState state = ProofState::Proving;
  std::optional<std::uint64_t> prove_ms;
  std::optional<std::string> tx_hash;
  std::optional<std::string> error;
  std::uint64_t slots = 0;
  std::uint64_t receipt_points = 0;
  std::uint64_t attempts = 0;
  std::uint64_t updated_at = 0;
  friend bool operator==(const ProofRecord&, const ProofRecord&) = default;
};

enum class ContractHealth : std::uint8_t { Active, MissedOnce, Terminated };

// One contract the host holds (a stored shard being matched, matched or released).
struct HostedContract {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;
  std::uint64_t size = 0;
  std::string state;  // "matching", "matched" or "released"
  std::string price;  // decimal
  std::optional<std::uint64_t> first_period;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;  // as stored
  std::uint64_t checks = 0;
  std::optional<std::string> status;  // the slot on chain, lower case; none without a chain view
  std::string collateral;             // decimal
  std::string earned;                 // decimal
  std::uint64_t speed_points = 0;
  std::optional<std::string> error;
  ContractHealth health = ContractHealth::Active;
  friend bool operator==(const HostedContract&, const HostedContract&) = default;
};

enum class AlertKind : std::uint8_t { ProofMissed, Slashed, ProofLateRisk };

// "proof_missed", "slashed", "proof_late_risk".
std::string_view alert_kind_text(AlertKind kind);

// One proof alert for the hosting page. Which optional fields are set follows
// the kind: a missed proof has period and step, a terminated contract order id
// and step, a late-risk check period, step and deadline.
struct Alert {
  AlertKind kind = AlertKind::ProofMissed;
  std::optional<std::uint64_t> order_id;
  std::optional<std::uint64_t> period;
  std::optional<std::uint64_t> step;
  std::optional<std::uint64_t> deadline;
  std::string message;
  std::optional<std::string> owner;
  std::uint64_t at = 0;
  friend bool operator==(const Alert&, const Alert&) = default;
};

inline constexpr std::string_view kProofFailedMessage = "The periodic proof failed.";
inline constexpr std::string_view kSlashedMessage = "The contract was terminated after a second missed proof.";
inline constexpr std::string_view kLateRiskMessage =
    "The proof for this check is not ready yet and the submission window closes soon.";

// The latest first period among an order's matched slots, read in `period`.
struct OrderFirst {
  std::uint64_t period = 0;
  std::uint64_t latest_first = 0;
  friend bool operator==(const OrderFirst&, const OrderFirst&) = default;
};

// (owner text, check period, step).
using OwnerCheck = std::tuple<std::string, std::uint64_t, std::uint64_t>;
// (order id, check index) and (order id, slot).
using OrderCheck = std::tuple<std::uint64_t, std::uint64_t>;
using OrderSlot = std::tuple<std::uint64_t, std::uint32_t>;

// What one proof cycle did, entries in the order they happened.
struct TickReport {
  std::optional<std::uint64_t> period;  // none before the chain's period 0
  std::vector<OwnerCheck> submitted;
  std::vector<OwnerCheck> failed;
  std::vector<OrderCheck> settled;
  std::vector<OrderSlot> withdrawn;
  std::vector<OrderSlot> released;
  std::vector<OwnerCheck> reported_misses;
  bool due = false;
  bool opened = false;
  friend bool operator==(const TickReport&, const TickReport&) = default;
};

}  // namespace velnar::node::proofs
