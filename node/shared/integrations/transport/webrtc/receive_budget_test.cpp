/*
 * Checks the budget from outside, through its Call and Share handles and the running total. A
 * table of charges over three queues in two calls covers which charges pass, which other queues
 * have their callback run and what stays charged; a second test covers bytes given back by release
 * and by destroying a queue. The callbacks fill a plain local vector, which needs no lock because
 * they run inside charge on the test's own thread.
 */
#include "node/shared/integrations/transport/webrtc/receive_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnar::node::transport::webrtc {
namespace {

// Queues of two calls charged in turn: which charges pass and which queues fail.
struct BudgetStep {
  std::size_t queue;  // 0 and 1 in the first call, 2 in the second
  std::size_t bytes;
  bool passes;
  std::vector<std::size_t> failed_now;  // other queues failed by this charge
};

struct BudgetCase {
  std::string name;
  ReceiveLimits limits;
  std::vector<BudgetStep> steps;
  std::size_t charged_after;
};

TEST(ReceiveBudget, HoldsEachCallAndTheHostFailingTheLargestQueueOfTheHeaviestCall) {
  // In the host's case the calls hold 50 and 90; 20 more would make 160 of 150, so queue 2 fails
  // and 50 + 20 = 70 stay.
  const std::vector<BudgetCase> cases = {
      {"under both budgets", {100, 1000}, {{0, 40, true, {}}, {1, 40, true, {}}, {2, 90, true, {}}}, 170},
      {"a call's budget fails its largest queue", {100, 1000},
       {{0, 70, true, {}}, {1, 20, true, {}}, {1, 20, true, {0}}, {2, 90, true, {}}}, 130},
      {"the charging queue fails when it is the largest", {100, 1000},
       {{0, 20, true, {}}, {1, 60, true, {}}, {1, 30, false, {}}, {1, 10, false, {}}, {0, 70, true, {}}}, 90},
      {"the host's budget fails the largest queue of the call holding the most", {100, 150},
       {{2, 90, true, {}}, {0, 50, true, {}}, {1, 20, true, {2}}}, 70},
      {"bytes spread over a call's queues cost another call nothing", {100, 150},
       {{0, 40, true, {}}, {1, 40, true, {}}, {2, 60, true, {}}, {0, 20, false, {}}}, 100},
      {"a queue never passes its call's budget alone", {100, 1000}, {{0, 101, false, {}}}, 0},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = ReceiveBudget::create(c.limits);
    auto first = budget->call();
    auto second = budget->call();
    std::vector<std::size_t> failed;
    std::vector<std::unique_ptr<ReceiveBudget::Share>> queues;
    for (std::size_t q = 0; q < 3; ++q) {
      queues.push_back((q < 2 ? first : second)->join([&failed, q] { failed.push_back(q); }));
    }
    for (const BudgetStep& step : c.steps) {
      // Cleared so that each step sees only the callbacks its own charge ran.
      failed.clear();
      EXPECT_EQ(queues[step.queue]->charge(step.bytes), step.passes) << "queue " << step.queue;
      EXPECT_EQ(failed, step.failed_now) << "queue " << step.queue;
    }
    EXPECT_EQ(budget->charged(), c.charged_after);
  }
}

TEST(ReceiveBudget, GivesBackWhatLeavesAQueueAndAllOfAQueueThatGoes) {
  auto budget = ReceiveBudget::create({100, 1000});
  auto call = budget->call();
  auto a = call->join({});
  auto b = call->join({});
  ASSERT_TRUE(a->charge(60));
  ASSERT_TRUE(b->charge(30));
  a->release(50);
  EXPECT_EQ(budget->charged(), 40u);
  // 10 + 30 + 60 is exactly the call's 100, which still passes.
  EXPECT_TRUE(b->charge(60));
  b.reset();
  EXPECT_EQ(budget->charged(), 10u);
  // The handle goes before the last queue, so the account must survive until a leaves.
  call.reset();
  a.reset();
  EXPECT_EQ(budget->charged(), 0u);
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
