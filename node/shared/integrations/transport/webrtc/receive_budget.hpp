// The received channel bytes a host holds: a budget for each call inside one
// for the whole host. Each channel's queue takes a share; when a charge would
// pass a budget, the largest queue under that budget is failed to make room
// (past the host's, the largest of the call holding the most), which may be
// the charging one. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velnar::node::transport::webrtc {

struct ReceiveLimits {
  // A call holds at most 32 channels of 8 MiB each; a credit window is 4 MiB,
  // so eight channels of a good browser stream at full speed within a call's share.
  std::size_t per_call = std::size_t{32} << 20;
  // Eight calls at their full share.
  std::size_t per_host = std::size_t{256} << 20;
};

class ReceiveBudget : public std::enable_shared_from_this<ReceiveBudget> {
 public:
  // One channel's queue.
  class Share {
   public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    // Charges `bytes`. False when this queue was chosen to fail (its charge is
    // then dropped and every later charge is false). Queues failed to make room
    // have their `on_fail` run on this thread, outside the budget's lock.
    bool charge(std::size_t bytes);
    // Gives back bytes that left the queue; nothing once failed.
    void release(std::size_t bytes);

   private:
    friend class ReceiveBudget;
    Share(std::shared_ptr<ReceiveBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
    const std::shared_ptr<ReceiveBudget> budget_;
    const std::uint64_t id_;
  };

  // One call's account; its channels join it.
  class Call {
   public:
    // A new queue of this call. `on_fail` runs when another queue's charge
    // fails this one; it must not call back into the budget's Share of it.
    std::unique_ptr<Share> join(std::function<void()> on_fail);

   private:
    friend class ReceiveBudget;
    Call(std::shared_ptr<ReceiveBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
    const std::shared_ptr<ReceiveBudget> budget_;
    const std::uint64_t id_;
  };

  static std::shared_ptr<ReceiveBudget> create(ReceiveLimits limits);
  std::shared_ptr<Call> call();
  // Bytes charged now, by the host and by the calls in total.
  std::size_t charged() const;

 private:
  explicit ReceiveBudget(ReceiveLimits limits) : limits_(limits) {}
  struct Member {
    std::uint64_t call = 0;
    std::size_t charged = 0;
    bool failed = false;
    std::function<void()> on_fail;
  };
  bool charge(std::uint64_t member, std::size_t bytes);
  void release(std::uint64_t member, std::size_t bytes, bool leave);

  const ReceiveLimits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::size_t total_ = 0;
  struct Account {
    std::size_t charged = 0;
    std::size_t members = 0;
    bool open = true;  // its handle lives
  };
  void forget_locked(std::map<std::uint64_t, Account>::iterator account);

  std::map<std::uint64_t, Account> calls_;
  std::map<std::uint64_t, Member> members_;
};

}  // namespace velnar::node::transport::webrtc
