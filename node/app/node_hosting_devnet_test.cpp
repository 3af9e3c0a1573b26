// A whole node with this build's hosting services on the development chain.
// It takes a shard that a second peer endpoint puts over QUIC, serves it back
// (get and segment with the owner's read permit), keeps the owner's speed
// receipt, answers a retrieval challenge with its own loop and proves a due
// check with its own proof loop. The node's clock is the fixture's manual
// clock, kept at the chain's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/merkle.hpp"
#include "node/app/node.hpp"
#include "node/app/testing/node_fixture.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/retrieval_answer/repo.hpp"
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"
#include "node/features/storage/repo.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::app {
namespace {

using offers::testing::SceneOrder;
using offers::testing::SceneShard;
using telemetry::Level;

// The node's loops pause 5 s between passes; a few passes are allowed for.
constexpr std::chrono::seconds kLoopPatience{30};
constexpr std::chrono::milliseconds kPoll{100};

// Polls `done` every kPoll until it answers true or kLoopPatience has passed.
template <typename Done>
Task<bool> eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kLoopPatience;
  while (std::chrono::steady_clock::now() < until) {
    const bool now_done = co_await done();
    if (now_done) {
      co_return true;
    }
    co_await runtime::sleep_for(kPoll);
  }
  co_return false;
}

class HostingNodeDevnet : public offers::testing::HostChainTest {
 protected:
  config::Config hosting_config() {
    config::Config c = testing::node_config(settings(), dir_.path() / "data");
    c.provider = config::ProviderConfig{dir_.path() / "store", 1 << 20};
    return c;
  }

  // The default builders (this build's hosting) over the fixture's manual clock.
  NodeOptions hosting_options() {
    NodeOptions o = testing::loopback_options();
    o.clock = clock_;
    o.receipt_wait = kFastWait;
    return o;
  }

  std::string owner_text(std::size_t account) { return chain::to_hex(address(account)); }

  // The owner's read permit, valid until `expiry`.
  transport::ReadAuth read_permit(std::size_t owner, std::uint64_t expiry) {
    const std::string text = transport::message(owner_text(owner), expiry);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto sig = chain::sign_personal_message(key(owner), bytes);
    EXPECT_OK(sig);
    return transport::ReadAuth{owner_text(owner), expiry, sig ? sig->to_hex() : std::string()};
  }

  std::string speed_receipt(std::size_t signer, const core::SpeedReceipt& receipt) {
    auto sig = chain::sign_speed_receipt(key(signer), net().chain_id(), net().market(), receipt);
    EXPECT_OK(sig);
    return sig ? sig->to_hex() : std::string();
  }

  // The host's wallet imported into the node, its offer posted through the
  // node's own chain client, hosting switched on, and `slot` of `order` put
  // over QUIC by a second endpoint with the node key {client_key}. That
  // endpoint, when the slot ended matched to the host and the node recorded
  // the shard matched (the caller closes it); null otherwise.
  Task<std::shared_ptr<transport::Net>> take_slot(std::shared_ptr<Node> node, std::uint8_t client_key,
                                                  std::size_t host, SceneOrder order, std::uint32_t slot) {
    auto started = co_await testing::start_client(client_key);
    EXPECT_OK(started);
    if (!started) {
      co_return nullptr;
    }
    std::shared_ptr<transport::Net> client = *started;
    const bool matched = co_await put_and_match(node, client, host, std::move(order), slot);
    if (!matched) {
      co_await client->close();
      co_return nullptr;
    }
    co_return client;
  }

  // The put of take_slot through `client`, with the checks that follow it.
  Task<bool> put_and_match(std::shared_ptr<Node> node, std::shared_ptr<transport::Net> client, std::size_t host,
                           SceneOrder order, std::uint32_t slot) {
    wallet::ImportWalletDto request(net().accounts().at(host).private_key, "correct horse");
    auto imported = co_await node->wallet->import_wallet(std::move(request));
    EXPECT_OK(imported);
    std::shared_ptr<offers::OnChain> market = offers::OnChain::build(node->chain, node->db, node->clock);
    std::string offer_key = "post_offer:node:" + std::to_string(order.id);
    std::string endpoint = R"({"iroh":"test"})";
    auto posted = co_await market->post_offer(std::move(offer_key), offer_input(), std::move(endpoint));
    EXPECT_OK(posted);
    auto on = co_await node->set_hosting(true);
    EXPECT_OK(on);

    auto peer = testing::peer_of(*node);
    EXPECT_OK(peer);
    if (!peer) {
      co_return false;
    }
    const std::vector<std::uint8_t>& bytes = order.shards.at(slot).bytes;
    transport::testing::StringReader body(std::string(bytes.begin(), bytes.end()));
    auto answer = co_await client->put(*peer, order.id, slot, body, bytes.size());
    EXPECT_OK(answer);
    if (!answer || !answer->ok) {
      ADD_FAILURE() << "put refused: " << (answer ? answer->err.value_or("") : answer.error().display());
      co_return false;
    }
    auto on_chain = co_await market->get_slot(order.id, slot);
    EXPECT_OK(on_chain);
    auto record = co_await storage::repo::get(node->db, order.id, slot);
    EXPECT_OK(record);
    const bool matched = on_chain && *on_chain && (*on_chain)->status == offers::SlotStatus::Matched &&
                         (*on_chain)->provider == address(host) && record && *record &&
                         (*record)->state == storage::ShardState::Matched;
    EXPECT_TRUE(matched);
    co_return matched;
  }

  // The window of check `period` opens: the chain and the node's clock move to it.
  void open_window(std::uint64_t period) {
    const std::uint64_t opens = period_start(period) + 1;
    mine_at(opens);
    clock_->set(opens);
  }

  // Whether the chain records `host`'s proof of `owner`'s check `period`
  // (step 1) within the loops' patience.
  Task<bool> proven(std::shared_ptr<Node> node, std::size_t owner, std::size_t host, std::uint64_t period) {
    std::shared_ptr<const offers::OnChain> market = offers::OnChain::build(node->chain, node->db, node->clock);
    std::shared_ptr<const proofs::ProofChain> proofs_chain = proofs::proof_chain(market);
    const core::Address owner_address = address(owner);
    const core::Address host_address = address(host);
    auto done = [proofs_chain, owner_address, host_address, period]() -> Task<bool> {
      auto read = co_await proofs_chain->proven(owner_address, host_address, period, 1);
      co_return read && *read;
    };
    co_return co_await eventually(std::move(done));
  }

  // take_slot with its endpoint closed: the slot's first check period, 0 when it was not taken.
  Task<std::uint64_t> hold_slot(std::shared_ptr<Node> node, std::uint8_t client_key, std::size_t host,
                                SceneOrder order, std::uint32_t slot) {
    const std::uint64_t order_id = order.id;
    std::shared_ptr<transport::Net> client = co_await take_slot(node, client_key, host, std::move(order), slot);
    if (!client) {
      co_return 0;
    }
    co_await client->close();
    co_return co_await first_period(node, order_id, slot);
  }

  // The slot's first check period on chain (0 when it cannot be read).
  Task<std::uint64_t> first_period(std::shared_ptr<Node> node, std::uint64_t order_id, std::uint32_t slot) {
    std::shared_ptr<offers::OnChain> market = offers::OnChain::build(node->chain, node->db, node->clock);
    auto read = co_await market->get_slot(order_id, slot);
    EXPECT_OK(read);
    co_return read && *read ? (*read)->first_period : 0;
  }
};

TEST_F(HostingNodeDevnet, ServesReadsAndReceiptsOverQuicAndAnswersAChallengeWithItsOwnLoop) {
  constexpr std::size_t kOwner = 3;
  constexpr std::size_t kHost = 4;
  constexpr std::uint32_t kSlot = 2;
  const SceneOrder order = place_order(kOwner, 21);
  ASSERT_NE(order.id, 0u);
  clock_->set(head_timestamp());
  const SceneShard& shard = order.shards.at(kSlot);
  const std::uint64_t leaves = kShardBytes / 32;

  auto body = [&](std::shared_ptr<Node> node) -> Task<void> {
    std::shared_ptr<transport::Net> client = co_await take_slot(node, 12, kHost, order, kSlot);
    if (!client) {
      co_return;
    }
    auto peer = testing::peer_of(*node);
    EXPECT_OK(peer);
    if (!peer) {
      co_await client->close();
      co_return;
    }
    const transport::ReadAuth permit = read_permit(kOwner, clock_->now() + 3600);

    // get: the whole shard, and the last leaf with a proof to the slot's root.
    auto got = co_await client->get(*peer, order.id, kSlot, leaves - 1, kShardBytes, permit);
    EXPECT_OK(got);
    if (got) {
      EXPECT_EQ(got->data, shard.bytes);
      core::Bytes32 last{};
      std::memcpy(last.data(), shard.bytes.data() + 32 * (leaves - 1), 32);
      EXPECT_EQ(got->leaf, last);
      const std::vector<std::uint64_t> indices{leaves - 1};
      const std::vector<core::Bytes32> leaf{got->leaf};
      EXPECT_TRUE(core::verify_multiproof(shard.tree.root(), leaves, indices, leaf, got->proof));
    }
    // The order is not public: without the owner's permit nothing is served.
    auto refused = co_await client->get(*peer, order.id, kSlot, 0, kShardBytes, std::nullopt);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().display(), "network: UNAUTHORIZED");
    }

    // segment: every leaf, with their multiproof to the root.
    auto segment = co_await client->segment(*peer, order.id, kSlot, 0, static_cast<std::uint32_t>(leaves), permit);
    EXPECT_OK(segment);
    if (segment) {
      EXPECT_EQ(segment->data, shard.bytes);
      std::vector<std::uint64_t> indices;
      std::vector<core::Bytes32> all(leaves);
      for (std::uint64_t i = 0; i < leaves; ++i) {
        indices.push_back(i);
        std::memcpy(all[i].data(), segment->data.data() + 32 * i, 32);
      }
      EXPECT_TRUE(core::verify_multiproof(shard.tree.root(), leaves, indices, all, segment->proof));
    }

    // receipt: the owner's is kept and is what the proof service reads; one
    // signed by anyone else is refused and changes nothing.
    const std::uint64_t first = co_await first_period(node, order.id, kSlot);
    const std::string owner = owner_text(kOwner);
    const core::SpeedReceipt credit{address(kOwner), address(kHost), first, 1, 40};
    auto kept = co_await client->receipt(*peer, owner, first, 1, 40, speed_receipt(kOwner, credit));
    EXPECT_OK(kept);
    core::SpeedReceipt more = credit;
    more.points = 90;
    auto forged = co_await client->receipt(*peer, owner, first, 1, 90, speed_receipt(kHost, more));
    EXPECT_FALSE(forged.has_value());
    if (!forged) {
      EXPECT_EQ(forged.error().display(), "network: UNAUTHORIZED");
    }
    std::optional<Host> host = co_await node->host();
    EXPECT_TRUE(host.has_value());
    if (host) {
      auto best = co_await host->services->proofs()->offers()->best_receipt(owner, first, 1);
      EXPECT_OK(best);
      if (best && *best) {
        EXPECT_EQ((*best)->points, 40u);
        const std::string sig = speed_receipt(kOwner, credit);
        EXPECT_EQ(chain::to_hex((*best)->signature), sig);
      } else {
        ADD_FAILURE() << "no receipt kept";
      }
    }
    co_await client->close();

    // The owner opens a challenge on the slot; the node's loop finds it in
    // the market's logs and answers it before its deadline.
    retrieval_challenge::ChallengeOnChain renter(chain(fast_sender(kOwner), chain::ChainOptions{kFastWait, {}}));
    auto opened = co_await renter.open(order.id, kSlot, 0, static_cast<std::uint32_t>(leaves));
    EXPECT_OK(opened);
    if (!opened) {
      co_return;
    }
    const std::uint64_t id = *opened;
    auto before = co_await renter.challenge(id);
    EXPECT_OK(before);
    if (before) {
      EXPECT_EQ(before->status, 0);
      EXPECT_LT(clock_->now(), before->deadline);
    }
    auto answered = [&renter, id]() -> Task<bool> {
      auto state = co_await renter.challenge(id);
      co_return state && state->status == 1;
    };
    const bool in_time = co_await eventually(std::move(answered));
    EXPECT_TRUE(in_time) << "challenge " << id << " not answered";
    // The node marks its transaction confirmed and closes its row once it has
    // read the receipt, a little after the chain shows the answer.
    const std::string key = "answer_retrieval:" + std::to_string(id);
    auto confirmed = [&node, &key]() -> Task<bool> {
      auto row = co_await outbox::find(node->db, key);
      auto open = co_await retrieval_answer::repo::list_open(node->db);
      co_return row && *row && (*row)->state == "confirmed" && open && open->empty();
    };
    co_await eventually(std::move(confirmed));
    auto sent = co_await outbox::find(node->db, key);
    EXPECT_OK(sent);
    EXPECT_TRUE(sent && *sent && (*sent)->state == "confirmed");
    auto recorded = co_await retrieval_answer::repo::exists(node->db, id);
    EXPECT_TRUE(recorded && *recorded);
    auto open_rows = co_await retrieval_answer::repo::list_open(node->db);
    EXPECT_OK(open_rows);
    if (open_rows) {
      EXPECT_TRUE(open_rows->empty());
    }
  };
  EXPECT_TRUE(run(testing::run_node(hosting_config(), hosting_options(), std::move(body))));
}

TEST_F(HostingNodeDevnet, ProvesADueCheckWithItsOwnProofLoop) {
  constexpr std::size_t kOwner = 5;
  constexpr std::size_t kHost = 6;
  constexpr std::uint32_t kSlot = 0;
  const SceneOrder order = place_order(kOwner, 22, 3);
  ASSERT_NE(order.id, 0u);
  clock_->set(head_timestamp());
  telemetry::LogCapture capture;

  auto body = [&](std::shared_ptr<Node> node) -> Task<void> {
    std::shared_ptr<transport::Net> client = co_await take_slot(node, 13, kHost, order, kSlot);
    if (!client) {
      co_return;
    }
    co_await client->close();
    const std::uint64_t first = co_await first_period(node, order.id, kSlot);
    EXPECT_NE(first, 0u);

    open_window(first);
    const bool in_time = co_await proven(node, kOwner, kHost, first);
    EXPECT_TRUE(in_time) << "check " << first << " not proven";

    // The cycle that proved it ends with its INFO line.
    auto cycle_logged = [&capture, first]() -> Task<bool> {
      for (const auto& e : capture.events(Level::Info, proofs::kProofsTarget)) {
        if (e.message == "vòng bằng chứng" && e.field("period") == std::to_string(first)) {
          EXPECT_EQ(e.field("submitted"), "1");
          EXPECT_EQ(e.field("failed"), "0");
          co_return true;
        }
      }
      co_return false;
    };
    const bool logged = co_await eventually(std::move(cycle_logged));
    EXPECT_TRUE(logged);

    const std::string owner = owner_text(kOwner);
    auto record = co_await proofs::repo::get(node->db, owner, first, 1);
    EXPECT_OK(record);
    if (record && *record) {
      EXPECT_EQ((*record)->state, proofs::ProofState::Accepted);
      EXPECT_EQ((*record)->slots, 1u);
      EXPECT_TRUE((*record)->tx_hash.has_value());
    } else {
      ADD_FAILURE() << "no proof record";
    }
    const std::vector<std::string> keys{"open_period:" + std::to_string(first),
                                        "submit_proof:" + owner + ":" + std::to_string(first) + ":1"};
    for (const std::string& key : keys) {
      auto row = co_await outbox::find(node->db, key);
      EXPECT_OK(row);
      EXPECT_TRUE(row && *row && (*row)->state == "confirmed") << key;
    }
  };
  EXPECT_TRUE(run(testing::run_node(hosting_config(), hosting_options(), std::move(body))));
}

// Every start finds the node's wallet locked. A host with a matched shard
// restarts on its data folder: its loops wait for the key, and once the user
// unlocks the wallet it proves its next check with its own proof loop.
TEST_F(HostingNodeDevnet, ComesBackAfterARestartOnceUnlockedAndProvesItsNextCheck) {
  constexpr std::size_t kOwner = 7;
  constexpr std::size_t kHost = 2;
  constexpr std::uint32_t kSlot = 1;
  const SceneOrder order = place_order(kOwner, 23, 3);
  ASSERT_NE(order.id, 0u);
  clock_->set(head_timestamp());
  std::uint64_t first = 0;

  auto before = [&](std::shared_ptr<Node> node) -> Task<void> {
    first = co_await hold_slot(node, 14, kHost, order, kSlot);
  };
  ASSERT_TRUE(run(testing::run_node(hosting_config(), hosting_options(), std::move(before))));
  ASSERT_NE(first, 0u);

  telemetry::LogCapture capture;
  auto after = [&](std::shared_ptr<Node> node) -> Task<void> {
    bool warned = false;
    for (const auto& e : capture.events(Level::Warn, kAppTarget)) {
      warned = warned || (e.message == "chưa bật được vai trò cho thuê" &&
                          e.field("error") == "The wallet is locked. Enter your password to unlock it.");
    }
    EXPECT_TRUE(warned);
    const std::vector<std::string> standing = node->spawned_tasks();
    EXPECT_EQ(std::count(standing.begin(), standing.end(), "run_proofs"), 0);

    open_window(first);
    auto unlocked = co_await node->keys->unlock("correct horse");
    EXPECT_OK(unlocked);
    const std::vector<std::string> spawned = node->spawned_tasks();
    for (const std::string name : {"run_offers", "run_proofs", "run_retrieval_answer"}) {
      EXPECT_EQ(std::count(spawned.begin(), spawned.end(), name), 1) << name;
    }
    auto blockers = co_await node->hosting_blockers();
    EXPECT_OK(blockers);
    EXPECT_TRUE(blockers && blockers->empty());

    const bool in_time = co_await proven(node, kOwner, kHost, first);
    EXPECT_TRUE(in_time) << "check " << first << " not proven after the unlock";
  };
  EXPECT_TRUE(run(testing::run_node(hosting_config(), hosting_options(), std::move(after))));
}

// Switching hosting off stops new shards only: after a restart with the
// switch off the host still proves the slot it holds, and admits nothing.
TEST_F(HostingNodeDevnet, ProvesAHeldSlotAfterARestartWithHostingOff) {
  constexpr std::size_t kOwner = 3;
  constexpr std::size_t kHost = 4;
  constexpr std::uint32_t kSlot = 2;
  const SceneOrder order = place_order(kOwner, 24, 3);
  ASSERT_NE(order.id, 0u);
  clock_->set(head_timestamp());
  std::uint64_t first = 0;

  auto before = [&](std::shared_ptr<Node> node) -> Task<void> {
    first = co_await hold_slot(node, 15, kHost, order, kSlot);
    auto off = co_await node->set_hosting(false);
    EXPECT_OK(off);
  };
  ASSERT_TRUE(run(testing::run_node(hosting_config(), hosting_options(), std::move(before))));
  ASSERT_NE(first, 0u);

  auto after = [&](std::shared_ptr<Node> node) -> Task<void> {
    open_window(first);
    auto unlocked = co_await node->keys->unlock("correct horse");
    EXPECT_OK(unlocked);
    const std::vector<std::string> spawned = node->spawned_tasks();
    EXPECT_EQ(std::count(spawned.begin(), spawned.end(), "run_proofs"), 1);
    EXPECT_FALSE(node->late->admitting());

    const bool in_time = co_await proven(node, kOwner, kHost, first);
    EXPECT_TRUE(in_time) << "check " << first << " not proven with hosting off";
  };
  EXPECT_TRUE(run(testing::run_node(hosting_config(), hosting_options(), std::move(after))));
}

}  // namespace
}  // namespace velnar::node::app
