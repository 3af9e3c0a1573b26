/*
 * Checks the JSON objects that proof alerts and hosted contracts turn into, and that both lists
 * are empty without hosting services. The contract tests start from the fixed contract that
 * contract() builds, change what the case needs, then pass contract_json a genesis time, a period
 * length and the current time. Whole objects are compared as text, which works because
 * nlohmann::json writes keys in sorted order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/api/views/host_contracts.hpp"
#include "node/api/views/proof_alerts.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/features/proofs/model.hpp"
#include "node/shared/db/kv.hpp"

namespace velnar::node::api::host {
namespace {

const std::string kOwner = "0x00000000000000000000000000000000000000aa";
constexpr std::uint64_t kU64Max = UINT64_MAX;

// An id starts with the kind; a slashed alert adds its order id and owner, the other two kinds add
// owner, period and step. An unset deadline, order id or owner shows as null, while period and
// step stay 0.
TEST(AlertEntryTest, IdsAndObjectsOfEachKind) {
  proofs::Alert missed;
  missed.kind = proofs::AlertKind::ProofMissed;
  missed.period = 100;
  missed.step = 1;
  missed.owner = kOwner;
  missed.message = "The periodic proof failed.";
  missed.at = 40;
  proofs::Alert slashed;
  slashed.kind = proofs::AlertKind::Slashed;
  slashed.order_id = 42;
  slashed.step = 3;
  slashed.owner = kOwner;
  slashed.message = "The contract was terminated after a second missed proof.";
  slashed.at = 55;
  proofs::Alert late;
  late.kind = proofs::AlertKind::ProofLateRisk;
  late.period = 7;
  late.step = 1;
  late.owner = kOwner;
  late.deadline = 1740;
  late.message = "soon";
  late.at = 1720;
  // Only kind and message are set: the empty owner leaves an empty part in the id,
  // "proof_missed::0:0", yet becomes null in the object.
  proofs::Alert bare;
  bare.kind = proofs::AlertKind::ProofMissed;
  bare.message = "m";

  struct Case {
    proofs::Alert alert;
    std::string id;
    std::string object;
  };
  const std::vector<Case> cases = {
      {missed, "proof_missed:" + kOwner + ":100:1",
       R"({"at":40,"deadline":null,"id":"proof_missed:)" + kOwner +
           R"(:100:1","kind":"proof_missed","message":"The periodic proof failed.","order_id":null,"owner":")" +
           kOwner + R"(","period":100,"severity":"critical","step":1})"},
      {slashed, "slashed:42:" + kOwner,
       R"({"at":55,"deadline":null,"id":"slashed:42:)" + kOwner +
           R"(","kind":"slashed","message":"The contract was terminated after a second missed proof.","order_id":"42","owner":")" +
           kOwner + R"(","period":0,"severity":"critical","step":3})"},
      {late, "proof_late_risk:" + kOwner + ":7:1",
       R"({"at":1720,"deadline":1740,"id":"proof_late_risk:)" + kOwner +
           R"(:7:1","kind":"proof_late_risk","message":"soon","order_id":null,"owner":")" + kOwner +
           R"(","period":7,"severity":"warning","step":1})"},
      {bare, "proof_missed::0:0",
       R"({"at":0,"deadline":null,"id":"proof_missed::0:0","kind":"proof_missed","message":"m","order_id":null,"owner":null,"period":0,"severity":"critical","step":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const views::AlertEntry entry = views::alert_entry(c.alert);
    EXPECT_EQ(entry.first, c.id);
    EXPECT_EQ(entry.second.dump(), c.object);
  }
}

// With genesis 1000 and 60-second periods this contract starts at 1000 + 10 * 60 = 1600 and
// expires at 1000 + (10 + 2 * 5) * 60 = 2200. The price is 2^128 - 1, too large for a 64-bit JSON
// integer, so it has to stay text.
proofs::HostedContract contract(std::string state = "matched") {
  proofs::HostedContract c;
  c.order_id = 7;
  c.slot = 2;
  c.owner = kOwner;
  c.size = 4096;
  c.state = std::move(state);
  c.price = "340282366920938463463374607431768211455";
  c.first_period = 10;
  c.duration = 10;
  c.step = 2;
  c.checks = 5;
  c.collateral = "1000";
  c.earned = "2250";
  c.speed_points = 9;
  return c;
}

// Fixes the full set of keys. At 1700 the contract is between its start and expiry, so a chain
// status of "matched" is shown as "active" and nothing is withdrawable.
TEST(ContractJsonTest, GoldenObject) {
  proofs::HostedContract c = contract();
  c.status = "matched";
  EXPECT_EQ(views::contract_json(c, 1000, 60, 1700).dump(),
            R"({"checks":5,"collateral":"1000","collateral_remaining":"1000","duration":10,"earned":"2250",)"
            R"("expires_at":2200,"first_period":10,"miss_count":0,"order_id":"7","owner":")" +
                kOwner +
                R"(","price":"340282366920938463463374607431768211455","shard_bytes":4096,"slot":2,)"
                R"("speed_points":9,"speed_rank":null,"speed_reward":"0","started_at":1600,"status":"active",)"
                R"("step":2,"withdrawable":false})");
}

// A termination shows both before and after the end, but a withdrawal, on chain or by release,
// shows only once the contract has expired: at 2199 it is still "active", at 2200 "withdrawn". A
// single miss is shown as "missed_once" while the contract runs and gives way to "ended"
// afterwards, though miss_count stays 1.
TEST(ContractJsonTest, StatusFollowsTheChainTheMissesAndTheExpiry) {
  using proofs::ContractHealth;
  struct Case {
    std::string name;
    std::string state;
    std::optional<std::string> chain;
    ContractHealth health;
    std::uint64_t now;
    std::string status;
    std::uint32_t misses;
  };
  // Genesis 1000, 60-second periods, first period 10, step 2, 5 checks: 1600 .. 2200.
  const std::vector<Case> cases = {
      {"withdrawn on chain after the end", "matched", "withdrawn", ContractHealth::Active, 2200, "withdrawn", 0},
      {"withdrawn on chain before the end", "matched", "withdrawn", ContractHealth::Active, 2199, "active", 0},
      {"terminated on chain before the end", "matched", "terminated", ContractHealth::Terminated, 1700,
       "terminated", 2},
      {"terminated on chain after the end", "matched", "terminated", ContractHealth::Terminated, 3000,
       "terminated", 2},
      {"released after a second miss", "released", std::nullopt, ContractHealth::Terminated, 1700, "terminated",
       2},
      {"released otherwise, after the end", "released", std::nullopt, ContractHealth::Active, 2200, "withdrawn", 0},
      {"released otherwise, before the end", "released", std::nullopt, ContractHealth::Active, 2199, "active", 0},
      {"missed once, running", "matching", "open", ContractHealth::MissedOnce, 1700, "missed_once", 1},
      {"missed once, after the end", "matching", "open", ContractHealth::MissedOnce, 2200, "ended", 1},
      {"matched, after the end", "matched", "matched", ContractHealth::Active, 2200, "ended", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proofs::HostedContract k = contract(c.state);
    k.status = c.chain;
    k.health = c.health;
    const nlohmann::json o = views::contract_json(k, 1000, 60, c.now);
    EXPECT_EQ(o.at("status"), c.status);
    EXPECT_EQ(o.at("miss_count"), c.misses);
    // Expired but neither withdrawn nor terminated is the one status that counts as withdrawable.
    EXPECT_EQ(o.at("withdrawable"), c.status == "ended");
  }
}

// A missing first period counts as 0, and a step of 0 counts as 1 for the times only: the expiry
// is 1300, while the object still reports step 0.
TEST(ContractJsonTest, TimesUseIntervalOneForStepZeroAndSaturate) {
  proofs::HostedContract none = contract();
  none.first_period.reset();
  none.step = 0;
  nlohmann::json o = views::contract_json(none, 1000, 60, 0);
  EXPECT_EQ(o.at("first_period"), 0);
  EXPECT_EQ(o.at("started_at"), 1000);
  EXPECT_EQ(o.at("expires_at"), 1000 + 5 * 60);
  EXPECT_EQ(o.at("step"), 0);

  // An end period of 2^64 - 1 is far in the future, not wrapped into the past.
  proofs::HostedContract far = contract();
  // Adding the 10 periods of step times checks would pass 2^64 - 1, and so would multiplying by
  // 60; both times have to stop at the maximum.
  far.first_period = kU64Max - 3;
  o = views::contract_json(far, 1000, 60, 5000);
  EXPECT_EQ(o.at("expires_at"), kU64Max);
  EXPECT_EQ(o.at("started_at"), kU64Max);
  EXPECT_EQ(o.at("status"), "active");
  EXPECT_EQ(o.at("withdrawable"), false);
}

class HostViewsTest : public views::testing::ViewsTest {};

TEST_F(HostViewsTest, WithoutHostingServicesBothListsAreEmptyAndNothingIsRead) {
  auto node = start();
  ASSERT_TRUE(node);
  // Forgets any reads made while the node started, so the count below belongs to the two list
  // calls alone.
  probe->clear();
  auto contracts = call(views::host_contract_list(node));
  ASSERT_TRUE(contracts) << contracts.error().display();
  EXPECT_TRUE(contracts->empty());
  auto alerts = call(views::proof_alerts(node));
  ASSERT_TRUE(alerts) << alerts.error().display();
  EXPECT_TRUE(alerts->empty());
  // The timing was not read, so it was not copied either.
  EXPECT_EQ(probe->reads(), 0u);
  auto copy = call(db::kv_get(node->db, "chain.timing"));
  ASSERT_TRUE(copy);
  // The lookup itself succeeded; it is the key that is absent.
  EXPECT_FALSE(copy->has_value());
}

}  // namespace
}  // namespace velnar::node::api::host
