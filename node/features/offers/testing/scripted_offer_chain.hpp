// ScriptedOfferChain: an OfferChain whose answers a test sets, recording every
// call by name and every business key sent. A successful match_slot makes the
// slot Matched to this host (with `first_period`), like the contract. For tests
// only; thread-safe so stream tasks may call it from anywhere.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/features/offers/ports/offer_chain.hpp"

namespace velnar::node::offers::testing {

// The port's methods are const, yet each logged call has to leave a trace, so the logs and the
// mutex are mutable. Calls are logged before any scripted error is returned, so failed calls show
// up in calls() and count() too.
class ScriptedOfferChain final : public OfferChain {
 public:
  // Differs from the 0x22 address that match_slot writes for a competing provider, so a test can
  // tell who took a slot.
  ScriptedOfferChain() { me_addr.fill(0x11); }

  // ---- Script (set before or between calls; guarded by the mutex) ----
  std::optional<AppError> me_error;
  core::Address me_addr{};
  ChainOffer offer;
  // An id that is not in this map reads as "no such order", not as an error.
  std::map<std::uint64_t, ChainOrder> orders;
  std::map<std::pair<std::uint64_t, std::uint32_t>, ChainSlot> slots;
  std::uint64_t period = 60;
  LatestBlock block{7, core::Hash{}};
  std::optional<AppError> collateral_error;
  std::optional<AppError> offer_error;
  // get_slot fails with this error once `slot_reads_ok` more reads went through.
  std::optional<AppError> slot_error;
  mutable int slot_reads_ok = 0;
  std::optional<AppError> match_error;
  std::uint64_t first_period = 5;
  // Whether a successful match takes the slot for this host (else another one).
  bool match_takes_slot = true;
  // What may_still_land answers for any key.
  Result<bool> may_land = false;
  // What broadcast_may_land answers for any key.
  Result<bool> broadcast_lands = false;
  // A match_slot waits this long before it answers (a receipt wait), unless cancelled.
  std::chrono::milliseconds match_wait{0};
  // Orders that read as public.
  std::set<std::uint64_t> public_orders;

  // Not recursive: a test holding it to change the script must not call calls(), count() or
  // another locking method meanwhile.
  mutable std::mutex mutex;

  // Returns a copy taken under the lock, so a test can walk it while stream tasks keep adding
  // calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex);
    return calls_;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex);
    return keys_;
  }
  std::vector<std::pair<OfferInput, std::string>> posts() const {
    std::lock_guard lock(mutex);
    return posts_;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls_) {
      // The comparison adds 1 for an exact name match and 0 otherwise.
      n += c == name;
    }
    return n;
  }

  // ---- OfferChain ----
  Result<core::Address> me() const override {
    std::lock_guard lock(mutex);
    calls_.push_back("me");
    if (me_error) {
      return tl::unexpected(*me_error);
    }
    return me_addr;
  }
  // This and market() read no script, so they take no lock and leave nothing in the call log.
  std::uint64_t chain_id() const override { return 31337; }
  core::Address market() const override { return core::Address{}; }
  Task<Result<std::uint64_t>> period_len() const override {
    // Holding a lock_guard in a coroutine works here because nothing is awaited while it is held.
    // A co_await added below would keep the mutex across a suspension.
    std::lock_guard lock(mutex);
    calls_.push_back("period_len");
    co_return period;
  }
  // The address is ignored: every provider reads the same scripted offer.
  Task<Result<ChainOffer>> get_offer(core::Address) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("get_offer");
    if (offer_error) {
      co_return tl::unexpected(*offer_error);
    }
    co_return offer;
  }
  // An unknown order is a successful read of an empty optional, which authorize_read turns into
  // its "not found" answer.
  Task<Result<std::optional<ChainOrder>>> get_order(std::uint64_t order_id) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("get_order");
    auto it = orders.find(order_id);
    if (it == orders.end()) {
      co_return std::optional<ChainOrder>();
    }
    co_return std::optional<ChainOrder>(it->second);
  }
  Task<Result<bool>> is_public(std::uint64_t order_id) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("is_public");
    // Looks only at the set, so an id can read as public without having an entry in orders.
    co_return public_orders.contains(order_id);
  }
  Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("get_slot");
    if (slot_error) {
      // The countdown runs only while slot_error is set. With slot_reads_ok at 2, two reads
      // succeed and the third and later ones fail.
      if (slot_reads_ok <= 0) {
        co_return tl::unexpected(*slot_error);
      }
      --slot_reads_ok;
    }
    auto it = slots.find({order_id, slot});
    if (it == slots.end()) {
      co_return std::optional<ChainSlot>();
    }
    co_return std::optional<ChainSlot>(it->second);
  }
  Task<Result<LatestBlock>> latest_block() const override {
    std::lock_guard lock(mutex);
    calls_.push_back("latest_block");
    co_return block;
  }
  // Succeeds for any amount unless collateral_error is set; the amount itself is not recorded.
  Task<Result<void>> ensure_collateral(core::U128) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("ensure_collateral");
    if (collateral_error) {
      co_return tl::unexpected(*collateral_error);
    }
    co_return Result<void>();
  }
  Task<Result<std::string>> post_offer(std::string business_key, OfferInput input,
                                       std::string endpoint) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("post_offer");
    keys_.push_back(business_key);
    posts_.emplace_back(input, endpoint);
    // Has the form of a transaction hash, "0x" and 64 hex digits. Posting, withdrawing and
    // matching each repeat a different letter, so a test can see which call a hash came from.
    co_return "0x" + std::string(64, 'a');
  }
  Task<Result<std::string>> withdraw_offer(std::string business_key) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("withdraw_offer");
    keys_.push_back(business_key);
    co_return "0x" + std::string(64, 'b');
  }
  // Works in two locked steps with the wait between them: first log the call, then decide the
  // result. A match that is cancelled or scripted to fail is therefore still found in matches()
  // and keys(), but leaves the slot unchanged.
  Task<Result<std::string>> match_slot(std::string business_key, MatchCall call) const override {
    std::chrono::milliseconds wait{0};
    {
      // The inner scope releases the mutex before the timer wait. Held across it, other chain
      // calls would block, and the coroutine might resume on another thread, which may not unlock
      // it.
      std::lock_guard lock(mutex);
      calls_.push_back("match_slot");
      keys_.push_back(business_key);
      matches_.push_back(call);
      wait = match_wait;
    }
    if (wait.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      // as_tuple delivers a cancelled wait as an error code instead of an exception.
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        co_return tl::unexpected(AppError::chain("match wait cancelled"));
      }
    }
    std::lock_guard lock(mutex);
    // Read after the wait, so an error set while the match is pending still takes effect.
    if (match_error) {
      co_return tl::unexpected(*match_error);
    }
    // The port method is const but a match changes the slot, hence the cast. operator[] creates
    // the slot if the script has none, so matching an unknown slot succeeds too.
    auto& s = const_cast<ScriptedOfferChain*>(this)->slots[{call.order_id, call.slot}];
    s.status = SlotStatus::Matched;
    s.first_period = first_period;
    if (match_takes_slot) {
      s.provider = me_addr;
    } else {
      s.provider.fill(0x22);
    }
    co_return "0x" + std::string(64, 'c');
  }
  Task<Result<bool>> may_still_land(std::string business_key) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("may_still_land");
    keys_.push_back(business_key);
    // The script holds a whole Result, so a test can make this answer true, false or an error.
    co_return may_land;
  }
  Task<Result<bool>> broadcast_may_land(std::string business_key) const override {
    std::lock_guard lock(mutex);
    calls_.push_back("broadcast_may_land");
    keys_.push_back(business_key);
    co_return broadcast_lands;
  }
  std::vector<MatchCall> matches() const {
    std::lock_guard lock(mutex);
    return matches_;
  }

 private:
  // Guarded by the mutex like the script, and handed out only as copies.
  mutable std::vector<std::string> calls_;
  mutable std::vector<std::string> keys_;
  mutable std::vector<std::pair<OfferInput, std::string>> posts_;
  mutable std::vector<MatchCall> matches_;
};

}  // namespace velnar::node::offers::testing
