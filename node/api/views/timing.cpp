/*
 * Answers the market's timing from the node's cell, and fills that cell on the first call that
 * succeeds. A call looks in the cell, takes the permit, looks again and then reads the chain. A
 * full read is stored as text before it is held; a failed one falls back to the text of an earlier
 * read, taken apart by parse_timing.
 */
#include "node/api/views/timing.hpp"

#include <string>
#include <vector>

#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/shared/db/kv.hpp"

namespace velnar::node::api::views {

std::optional<ChainTiming> parse_timing(std::string_view text) {
  std::vector<std::uint64_t> values;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma left, comma is npos and substr takes the whole rest, so the last piece is
    // still parsed before the loop ends.
    const std::string_view piece = text.substr(0, comma);
    if (const auto v = chain_sync::parse_cursor(piece)) {
      values.push_back(*v);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  // Pieces that do not read were skipped above, so "100,,60" leaves two values and is refused.
  if (values.size() != 3) {
    return std::nullopt;
  }
  return ChainTiming{values[0], values[1], values[2]};
}

namespace {

// The three contract reads in turn; the first failure ends them.
Task<Result<ChainTiming>> read_chain(chain::Chain chain) {
  chain::market::Genesis genesis_view;
  auto genesis = co_await chain.market_view(genesis_view);
  if (!genesis) {
    co_return genesis.error();
  }
  chain::market::PeriodLen period_view;
  auto period = co_await chain.market_view(period_view);
  if (!period) {
    co_return period.error();
  }
  chain::market::WindowLen window_view;
  auto window = co_await chain.market_view(window_view);
  if (!window) {
    co_return window.error();
  }
  co_return ChainTiming{*genesis, *period, *window};
}

}  // namespace

Task<Result<ChainTiming>> timing(NodePtr node) {
  app::TimingCell& cell = node->chain_timing();
  if (const auto held = cell.get()) {
    co_return *held;
  }
  // Waiters queue here while one task reads; whoever comes next takes the
  // value a successful holder left, or makes its own attempt.
  auto permit = co_await cell.permit();
  if (const auto held = cell.get()) {
    co_return *held;
  }
  auto read = co_await read_chain(node->chain);
  if (read) {
    std::string key(kTimingKey);
    std::string text = std::to_string(read->genesis) + "," + std::to_string(read->period_len) + "," +
                       std::to_string(read->window_len);
    // Stored before cell.set, so a refused write leaves the cell empty and the next call starts
    // over.
    auto written = co_await db::kv_set(node->db, std::move(key), std::move(text));
    if (!written) {
      co_return written.error();
    }
    cell.set(*read);
    co_return *read;
  }
  std::string key(kTimingKey);
  auto copy = co_await db::kv_get(node->db, std::move(key));
  if (!copy) {
    co_return copy.error();
  }
  if (!copy->has_value()) {
    co_return read.error();
  }
  const std::optional<ChainTiming> parsed = parse_timing(**copy);
  if (!parsed) {
    co_return read.error();
  }
  // From here the copy serves the rest of the run, even if the chain answers again.
  cell.set(*parsed);
  co_return *parsed;
}

Task<ChainTiming> timing_or_neutral(NodePtr node) {
  auto read = co_await timing(std::move(node));
  co_return read ? *read : ChainTiming{0, 1, 0};
}

}  // namespace velnar::node::api::views
