/*
 * Keeps three byte counts in step under one mutex: each queue's, its call's and the host's total.
 * A charge that fits raises all three; one that does not fails the largest queue of the chosen
 * call and tries again, and the callbacks of other queues failed this way run after the lock is
 * released. Share and Call are thin handles that name a member or an account by id, and an account
 * is erased only when both its handle and its last queue are gone.
 */
#include "node/shared/integrations/transport/webrtc/receive_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace velnar::node::transport::webrtc {

ReceiveBudget::Share::~Share() { budget_->release(id_, 0, true); }

bool ReceiveBudget::Share::charge(std::size_t bytes) { return budget_->charge(id_, bytes); }

void ReceiveBudget::Share::release(std::size_t bytes) { budget_->release(id_, bytes, false); }

std::unique_ptr<ReceiveBudget::Share> ReceiveBudget::Call::join(std::function<void()> on_fail) {
  std::lock_guard lock(budget_->mutex_);
  const std::uint64_t id = ++budget_->next_id_;
  budget_->members_.emplace(id, Member{id_, 0, false, std::move(on_fail)});
  ++budget_->calls_[id_].members;
  return std::unique_ptr<Share>(new Share(budget_, id));
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(ReceiveLimits limits) {
  return std::shared_ptr<ReceiveBudget>(new ReceiveBudget(limits));
}

std::shared_ptr<ReceiveBudget::Call> ReceiveBudget::call() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++next_id_;
  calls_.emplace(id, Account{});
  // The account goes once its handle and its last queue have.
  auto self = shared_from_this();
  // The deleter holds the budget itself, so the mutex and the map outlive the Call, whose own
  // reference goes first.
  return std::shared_ptr<Call>(new Call(self, id), [self, id](Call* c) {
    delete c;
    std::lock_guard lock(self->mutex_);
    auto it = self->calls_.find(id);
    it->second.open = false;
    self->forget_locked(it);
  });
}

std::size_t ReceiveBudget::charged() const {
  std::lock_guard lock(mutex_);
  return total_;
}

bool ReceiveBudget::charge(std::uint64_t id, std::size_t bytes) {
  std::vector<std::function<void()>> failed;
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    Member& self = members_.at(id);
    std::size_t& call = calls_[self.call].charged;
    // Each pass either charges or fails one more queue, so the loop ends. With 100 per call and
    // queues at 70 and 20, charging the second 20 more makes 110: the first fails, the call falls
    // to 20, and the next pass ends at 40.
    while (!self.failed) {
      const bool call_over = call + bytes > limits_.per_call;
      const bool host_over = total_ + bytes > limits_.per_host;
      if (!call_over && !host_over) {
        self.charged += bytes;
        call += bytes;
        total_ += bytes;
        ok = true;
        break;
      }
      // Past the call's budget its largest queue goes; past only the host's,
      // the largest queue of the call holding the most, so that bytes spread
      // over many calls cannot cost a good call its one queue. This one on a tie.
      std::uint64_t from = self.call;
      if (!call_over) {
        std::size_t heaviest = call;
        for (const auto& [other, account] : calls_) {
          if (account.charged > heaviest) {
            from = other;
            heaviest = account.charged;
          }
        }
      }
      std::uint64_t victim = id;
      // Starting at 0 for another call lets any queue there that holds bytes take the place of
      // this one.
      std::size_t most = from == self.call ? self.charged : 0;
      for (const auto& [other, m] : members_) {
        if (!m.failed && m.call == from && m.charged > most) {
          victim = other;
          most = m.charged;
        }
      }
      Member& v = members_.at(victim);
      v.failed = true;
      calls_[v.call].charged -= v.charged;
      total_ -= v.charged;
      v.charged = 0;
      if (victim != id && v.on_fail) {
        failed.push_back(v.on_fail);
      }
    }
  }
  // Run without the lock, since a callback that destroys a Share comes back to release(), which
  // takes the mutex.
  for (const auto& fail : failed) {
    fail();
  }
  return ok;
}

void ReceiveBudget::release(std::uint64_t id, std::size_t bytes, bool leave) {
  std::lock_guard lock(mutex_);
  auto it = members_.find(id);
  if (it == members_.end()) {
    return;
  }
  Member& m = it->second;
  // A failed queue's charge is already 0, so its later releases give back nothing.
  const std::size_t back = leave ? m.charged : std::min(bytes, m.charged);
  m.charged -= back;
  total_ -= back;
  auto call = calls_.find(m.call);
  call->second.charged -= back;
  if (leave) {
    members_.erase(it);
    --call->second.members;
    forget_locked(call);
  }
}

void ReceiveBudget::forget_locked(std::map<std::uint64_t, Account>::iterator account) {
  if (!account->second.open && account->second.members == 0) {
    calls_.erase(account);
  }
}

}  // namespace velnar::node::transport::webrtc
