// The event pump's parts: the timer of a kind (Due), its change filter (Seen),
// the seam it reads the node through (PumpSources) and one pass (Pump::round).
// A Pump belongs to one task and takes no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/api/events/change_rows.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::events {

class EventSink;

using MonoClock = std::chrono::steady_clock;

// The chain id of the local development chain, whose timers run fast.
inline constexpr std::uint64_t kDevChainId = 412346;

// The five kinds, in the order a pass visits them.
enum class PumpKind : std::uint8_t { Status, Wallet, OrderProgress, ProofAlerts, HostContracts };
inline constexpr std::size_t kPumpKinds = 5;

// "node://status", "node://wallet-updated", ...
std::string_view event_name(PumpKind kind);

struct Due {
  MonoClock::duration period{};
  MonoClock::duration min_gap{};
  std::optional<MonoClock::time_point> last_run;
  bool dirty = false;

  // Whether the kind runs in this pass. Marks it dirty when `dirty`; runs it
  // when it never ran, when its period passed, or when it is marked and its
  // minimum gap passed; a run resets the timer and the mark. A clock that went
  // back counts as no time elapsed.
  bool check(bool dirty_now, MonoClock::time_point now);
};

class Seen {
 public:
  // The payloads of the rows whose key is new or whose comparison value
  // differs from the one last stored under it, in row order; stores them.
  std::vector<nlohmann::json> changed(std::vector<ChangeRow> rows);
  std::size_t size() const { return last_.size(); }

 private:
  std::unordered_map<std::string, nlohmann::json> last_;
};

// What the pump reads of the node. rows answers none when the kind computes
// nothing in this pass (the wallet without an address).
class PumpSources {
 public:
  virtual ~PumpSources() = default;
  virtual std::uint64_t version() const = 0;
  virtual std::uint64_t touched() const = 0;
  virtual Task<Result<std::optional<std::vector<ChangeRow>>>> rows(PumpKind kind) = 0;
};

class Pump {
 public:
  // The timers of the five kinds; the wallet every 5 s instead of 15 s when `fast`.
  explicit Pump(bool fast);

  // One pass at `now`: marks every kind dirty when the version or the touched
  // count moved, runs the kinds that are due one after another, drops a failed
  // kind's error and emits the changed payloads through `sink`, except while
  // `priming`. `sources` and `sink` must outlive the call.
  Task<void> round(PumpSources& sources, EventSink& sink, MonoClock::time_point now, bool priming);

  const Due& due(PumpKind kind) const { return due_[static_cast<std::size_t>(kind)]; }
  const Seen& seen(PumpKind kind) const { return seen_[static_cast<std::size_t>(kind)]; }

 private:
  std::array<Due, kPumpKinds> due_;
  std::array<Seen, kPumpKinds> seen_;
  std::uint64_t version_ = 0;
  std::uint64_t touched_ = 0;
};

// The pump task over `sources`: a priming pass at once, then a pass after every
// `interval` until `cancel` is cancelled during the wait.
Task<void> run_pump(std::shared_ptr<PumpSources> sources, std::shared_ptr<EventSink> sink, bool fast,
                    runtime::CancelToken cancel, MonoClock::duration interval = std::chrono::seconds(1));

// The node's sources: the chain index version, the touched counter and the
// five views.
std::shared_ptr<PumpSources> node_sources(std::shared_ptr<app::Node> node);

}  // namespace velnar::node::api::events
