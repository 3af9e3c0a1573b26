/*
 * Polls the node's views on one timer per kind and emits only the entries that changed. run_pump
 * repeats Pump::round, which reads the source counters, lets Due pick the kinds to run, fetches
 * their rows and has Seen filter them. Due and Seen carry their state from pass to pass, so passes
 * must follow one another and never overlap.
 */
#include "node/api/events/pump.hpp"

#include <exception>
#include <utility>

#include "node/api/events/event_sink.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::events {
namespace {

constexpr std::string_view kTarget = "velnar_node::api::events";

// The enumerator values also index due_ and seen_, so a new kind needs an entry here, a larger
// kPumpKinds and a timer in the constructor.
constexpr std::array<PumpKind, kPumpKinds> kKinds = {PumpKind::Status, PumpKind::Wallet, PumpKind::OrderProgress,
                                                      PumpKind::ProofAlerts, PumpKind::HostContracts};

Due timer(MonoClock::duration period, MonoClock::duration min_gap) {
  Due due;
  due.period = period;
  due.min_gap = min_gap;
  return due;
}

}  // namespace

std::string_view event_name(PumpKind kind) {
  switch (kind) {
    case PumpKind::Status:
      return "node://status";
    case PumpKind::Wallet:
      return "node://wallet-updated";
    case PumpKind::OrderProgress:
      return "node://order-progress";
    case PumpKind::ProofAlerts:
      return "node://proof-alert";
    case PumpKind::HostContracts:
      return "node://host-contract-updated";
  }
  return "";
}

bool Due::check(bool dirty_now, MonoClock::time_point now) {
  // The mark must outlast this call: round reports a counter movement in one pass only, and a
  // change inside the minimum gap would otherwise be forgotten.
  dirty = dirty || dirty_now;
  if (last_run) {
    const MonoClock::duration elapsed = now > *last_run ? now - *last_run : MonoClock::duration::zero();
    // For a period of 15 s and a gap of 2 s, a marked kind waits at 1 s and runs at 2 s, while an
    // unmarked one waits until 15 s.
    if (elapsed < period && (!dirty || elapsed < min_gap)) {
      return false;
    }
  }
  last_run = now;
  dirty = false;
  return true;
}

// Keys are not removed: an item that disappears and comes back unchanged is not sent again. A key
// that occurs twice in `rows` is compared with its earlier row.
std::vector<nlohmann::json> Seen::changed(std::vector<ChangeRow> rows) {
  std::vector<nlohmann::json> out;
  for (auto& row : rows) {
    auto it = last_.find(row.key);
    if (it != last_.end() && it->second == row.compare) {
      continue;
    }
    last_.insert_or_assign(std::move(row.key), std::move(row.compare));
    out.push_back(std::move(row.payload));
  }
  return out;
}

Pump::Pump(bool fast) {
  using std::chrono::seconds;
  // A gap of zero lets a marked kind run in the same pass; the wallet and the host contracts are
  // held back for 2 s and 5 s.
  due_[static_cast<std::size_t>(PumpKind::Status)] = timer(seconds(5), seconds(0));
  due_[static_cast<std::size_t>(PumpKind::Wallet)] = timer(fast ? seconds(5) : seconds(15), seconds(2));
  due_[static_cast<std::size_t>(PumpKind::OrderProgress)] = timer(seconds(2), seconds(0));
  due_[static_cast<std::size_t>(PumpKind::ProofAlerts)] = timer(seconds(5), seconds(0));
  due_[static_cast<std::size_t>(PumpKind::HostContracts)] = timer(seconds(60), seconds(5));
}

Task<void> Pump::round(PumpSources& sources, EventSink& sink, MonoClock::time_point now, bool priming) {
  // Both counters are read before any rows are fetched, so a change during a fetch still shows as
  // movement in the next pass.
  const std::uint64_t version = sources.version();
  const std::uint64_t touched = sources.touched();
  const bool dirty = version != version_ || touched != touched_;
  version_ = version;
  touched_ = touched;
  for (const PumpKind kind : kKinds) {
    const auto i = static_cast<std::size_t>(kind);
    if (!due_[i].check(dirty, now)) {
      continue;
    }
    Result<std::optional<std::vector<ChangeRow>>> rows = std::optional<std::vector<ChangeRow>>();
    try {
      rows = co_await sources.rows(kind);
    } catch (const std::exception& e) {
      // A bug in a view must not end the pump; the kind is skipped like a failure.
      log::error(kTarget, "lỗi nội bộ", {{"error", std::string_view(e.what())}});
      continue;
    }
    // A failed computation is dropped without a word: the kind runs again when due.
    if (!rows || !rows->has_value()) {
      continue;
    }
    std::vector<nlohmann::json> payloads = seen_[i].changed(std::move(**rows));
    // Seen is already updated here, so the starting state is remembered without being sent. A kind
    // that failed or gave none while priming has nothing stored, and its first later rows count as
    // new.
    if (priming) {
      continue;
    }
    for (const auto& payload : payloads) {
      sink.emit(event_name(kind), payload);
    }
  }
}

Task<void> run_pump(std::shared_ptr<PumpSources> sources, std::shared_ptr<EventSink> sink, bool fast,
                    runtime::CancelToken cancel, MonoClock::duration interval) {
  Pump pump(fast);
  bool priming = true;
  for (;;) {
    co_await pump.round(*sources, *sink, MonoClock::now(), priming);
    priming = false;
    // The wait starts after the pass has ended, so a slow fetch lengthens the cycle.
    const bool slept = co_await runtime::sleep_or_cancel(interval, cancel);
    if (!slept) {
      co_return;
    }
  }
}

}  // namespace velnar::node::api::events
