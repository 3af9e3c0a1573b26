// ProofService::alerts: the rules over the proof records, the stored shards
// and the chain timing. Only reads; no lock is held across a wait.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "core/schedule.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/shared/clock/clock.hpp"

namespace velnar::node::proofs {
namespace {

// How far back failed proofs are read, in periods.
constexpr std::uint64_t kLookBack = 8640;
// A failure stays an alert for this many checks of its schedule.
constexpr std::uint64_t kMissedChecks = 10;

bool recent_failure(const ProofRecord& record, std::optional<std::uint64_t> current) {
  if (!current) {
    return true;
  }
  const std::uint64_t age = *current > record.period ? *current - record.period : 0;
  return age < core::mul_saturating(kMissedChecks, std::max<std::uint64_t>(record.step, 1));
}

}  // namespace

Task<Result<std::vector<Alert>>> ProofService::alerts() const {
  // The frame holds the record, so a copy of the service may go meanwhile.
  const ProofService self = *this;
  const std::optional<std::uint64_t> current = co_await self.current_period();
  std::uint64_t since = current && *current > kLookBack ? *current - kLookBack : 0;
  // Periods are stored signed: nothing lies above the largest signed value.
  since = std::min<std::uint64_t>(since, std::numeric_limits<std::int64_t>::max());
  VELNAR_CO_TRY_ASSIGN(const std::vector<ProofRecord> records,
                       co_await repo::since(self.pool(), static_cast<std::int64_t>(since)));

  std::vector<Alert> out;
  for (const ProofRecord& record : records) {
    if (record.state != ProofState::Failed || !recent_failure(record, current)) {
      continue;
    }
    Alert a;
    a.kind = AlertKind::ProofMissed;
    a.period = record.period;
    a.step = record.step;
    a.owner = record.owner;
    a.message = record.error ? *record.error : std::string(kProofFailedMessage);
    a.at = record.updated_at;
    out.push_back(std::move(a));
  }

  VELNAR_CO_TRY_ASSIGN(const std::vector<HostedShard> released, co_await self.storage()->list_released());
  for (const HostedShard& shard : released) {
    if (!shard.error || *shard.error != kReleaseTerminated) {
      continue;
    }
    Alert a;
    a.kind = AlertKind::Slashed;
    a.order_id = shard.order_id;
    a.step = shard.step;
    a.owner = shard.owner;
    a.message = std::string(kSlashedMessage);
    a.at = shard.updated_at;
    out.push_back(std::move(a));
  }

  const Result<Timing> timing = co_await self.timing();
  if (!timing) {
    co_return out;
  }
  const std::optional<std::uint64_t> period = period_at(*timing, self.clock()->now());
  if (!period) {
    co_return out;
  }
  const std::uint64_t now = self.clock()->now();
  VELNAR_CO_TRY_ASSIGN(const std::vector<HostedShard> matched, co_await self.storage()->list_matched());
  // Shards of one owner that share a check give one entry.
  std::set<OwnerCheck> open;
  for (const HostedShard& shard : matched) {
    if (!shard.first_period) {
      continue;
    }
    const core::Schedule schedule{*shard.first_period, shard.step, shard.checks};
    if (const std::optional<std::uint64_t> p = due_check(*timing, schedule, *period, now)) {
      open.emplace(shard.owner, *p, shard.step);
    }
  }
  for (const auto& [owner, p, step] : open) {
    std::optional<ProofState> state;
    for (const ProofRecord& record : records) {
      if (record.owner == owner && record.period == p && record.step == step) {
        state = record.state;
        break;
      }
    }
    if (!late_risk(*timing, p, step, now, state)) {
      continue;
    }
    const std::uint64_t start = core::add_saturating(timing->genesis, core::mul_saturating(p, timing->period_len));
    Alert a;
    a.kind = AlertKind::ProofLateRisk;
    a.period = p;
    a.step = step;
    a.owner = owner;
    a.message = std::string(kLateRiskMessage);
    a.at = core::add_saturating(start, window(*timing, step) / 2);
    a.deadline = window_end(*timing, p, step);
    out.push_back(std::move(a));
  }
  co_return out;
}

}  // namespace velnar::node::proofs
