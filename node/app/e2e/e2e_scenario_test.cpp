// The whole flow on the development chain, one node per process: hosts post
// offers, the renter uploads, every slot ends matched to a distinct host that
// holds the order's root, the hosts prove the checks, the renter downloads the
// same bytes back (also with a host killed), and restarted nodes keep their
// files, keys and shards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/merkle.hpp"
#include "node/app/e2e/e2e_scene.hpp"
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::app::e2e {
namespace {

class E2eScenario : public E2eScene {};

TEST_F(E2eScenario, HostsAndARenterStoreProveAndReturnAFile) {
  ASSERT_NO_FATAL_FAILURE(bring_up_hosts());
  ASSERT_NO_FATAL_FAILURE(bring_up_renter());
  const std::string renter_text = chain::to_hex(address(kRenterAccount));

  // Upload: a 64 MiB file with k = 2.
  const std::filesystem::path big = renter_->data_dir / "big.bin";
  write_random(big, 64u << 20, 31);
  const std::vector<char> big_bytes = read_all(big);
  const std::uint64_t order_id = upload(big);
  ASSERT_NE(order_id, 0u) << "checkpoint: order placed and matched";
  phase("uploaded");


  // The order is placed once.
  std::size_t listed = 0;
  for (const json& f : (*renter_)->call("files")) {
    listed += f.value("name", "") == "big.bin" ? 1 : 0;
  }
  EXPECT_EQ(listed, 1u) << "checkpoint: one order for the file";

  // Every slot matched to a distinct host whose stored root is the slot's root on chain.
  std::set<std::string> holders;
  std::map<SceneNode*, std::uint32_t> slot_of;
  std::map<std::uint32_t, core::Bytes32> root_of;
  std::map<std::uint32_t, std::uint64_t> leaves_of;
  std::uint64_t first_period = 0;
  for (std::uint32_t slot = 0; slot < kHosts; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    auto s = slot_on_chain(order_id, slot);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status, offers::SlotStatus::Matched) << "checkpoint: slot matched";
    SceneNode* h = host_of(s->provider);
    ASSERT_NE(h, nullptr) << "checkpoint: matched to a scene host";
    holders.insert(h->name);
    slot_of[h] = slot;
    root_of[slot] = s->root;
    leaves_of[slot] = s->leaf_count;
    first_period = s->first_period;
    bool stored = false;
    for (const json& shard : (*h)->call("shards")) {
      if (shard.value("order_id", 0u) == order_id && shard.value("slot", 0u) == slot) {
        stored = true;
        EXPECT_EQ(shard.value("state", ""), "matched");
        EXPECT_EQ(shard.value("root", ""), chain::to_hex(s->root)) << "checkpoint: host's root is the order's root";
      }
    }
    EXPECT_TRUE(stored) << "checkpoint: " << h->name << " holds its shard";
  }
  EXPECT_EQ(holders.size(), kHosts) << "checkpoint: every slot on a distinct host";
  ASSERT_NE(first_period, 0u);

  // A 1-byte file goes the same way and comes back the same.
  const std::filesystem::path tiny = renter_->data_dir / "tiny.bin";
  write_random(tiny, 1, 5);
  const std::uint64_t tiny_order = upload(tiny);
  ASSERT_NE(tiny_order, 0u) << "checkpoint: the 1-byte file placed and matched";
  const json tiny_back = download(tiny_order, "tiny");
  ASSERT_FALSE(tiny_back.is_null()) << "checkpoint: the 1-byte file downloads";
  EXPECT_TRUE(read_all(tiny_back.value("path", "")) == read_all(tiny)) << "checkpoint: the 1-byte file's bytes";
  phase("1-byte file");

  // The first check period opens; the renter reads the file back.
  move_time_to(start_of(first_period) + 1);
  ASSERT_TRUE(eventually([&] { return (*renter_)->call("status").value("now", 0u) > start_of(first_period); },
                         seconds(10)));
  phase("matched");
  const json got = download(order_id, "down1");
  ASSERT_FALSE(got.is_null()) << "checkpoint: download";
  EXPECT_TRUE(read_all(got.value("path", "")) == big_bytes) << "checkpoint: identical bytes";
  std::set<std::string> served;
  for (const json& p : got.value("fastest", json::array())) {
    served.insert(p.get<std::string>());
  }
  EXPECT_GE(served.size(), kK);
  phase("downloaded");

  // Speed receipts signed by the renter reach the hosts it read from.
  for (const std::string& provider : served) {
    SceneNode* h = host_of(*chain::parse_address(provider));
    ASSERT_NE(h, nullptr) << provider;
    const bool kept = eventually(
        [&] {
          const json r = (*h)->call("receipt", {{"owner", renter_text}, {"period", first_period}, {"step", 1}});
          return r.is_object() && r.value("points", 0) > 0;
        },
        seconds(30));
    EXPECT_TRUE(kept) << "checkpoint: speed receipt kept by " << h->name;
  }

  // Two check periods: every host proves both and the mock verifier accepts
  // each proof; the second ones credit the first check's receipts.
  std::shared_ptr<const offers::OnChain> market = on_chain(std::nullopt);
  std::shared_ptr<const proofs::ProofChain> proofs_chain = proofs::proof_chain(market);
  for (std::uint64_t period = first_period; period < first_period + 2; ++period) {
    SCOPED_TRACE("period " + std::to_string(period));
    move_time_to(std::max(start_of(period) + 1, head_timestamp() + 1));
    for (SceneNode* h : hosts_) {
      const core::Address host_address = address(h->account);
      const bool proven = eventually(
          [&] {
            auto done = run(proofs_chain->proven(address(kRenterAccount), host_address, period, 1));
            return done && *done;
          },
          seconds(30));
      EXPECT_TRUE(proven) << "checkpoint: " << h->name << " proved period " << period;
      json record;
      const bool accepted = eventually(
          [&] {
            for (const json& p : (*h)->call("proofs")) {
              if (p.value("period", 0u) == period && p.value("owner", "") == renter_text) {
                record = p;
                return p.value("state", "") == "accepted";
              }
            }
            return false;
          },
          seconds(15));
      EXPECT_TRUE(accepted) << "checkpoint: " << h->name << " records its proof accepted: " << record.dump();
      // A check's receipt goes with the next check's proof.
      if (period == first_period + 1 && served.count(chain::to_hex(host_address)) > 0) {
        EXPECT_GT(record.value("receipt_points", 0u), 0u) << "checkpoint: receipt credited for " << h->name;
      }
    }
    phase("proved period " + std::to_string(period));
  }

  // One host killed: the download still succeeds from the others.
  SceneNode* killed = hosts_.back();
  killed->process->kill();
  const json again = download(order_id, "down2");
  ASSERT_FALSE(again.is_null()) << "checkpoint: download with a host down";
  EXPECT_TRUE(read_all(again.value("path", "")) == big_bytes) << "checkpoint: identical bytes with a host down";

  phase("downloaded with a host down");
  // The killed host misses its next check.
  const std::uint64_t missed = first_period + 2;
  move_time_to(start_of(missed) + 1);
  for (SceneNode* h : hosts_) {
    if (h == killed) {
      continue;
    }
    const bool proven = eventually(
        [&] {
          auto done = run(proofs_chain->proven(address(kRenterAccount), address(h->account), missed, 1));
          return done && *done;
        },
        seconds(30));
    EXPECT_TRUE(proven) << "checkpoint: live " << h->name << " proved period " << missed;
  }
  auto dead_proof = run(proofs_chain->proven(address(kRenterAccount), address(killed->account), missed, 1));
  ASSERT_OK(dead_proof);
  EXPECT_FALSE(*dead_proof) << "checkpoint: the killed host did not prove";

  phase("missed check");

  // Its window closes: the renter's watch reports the miss, the host is
  // slashed and the renter compensated.
  move_time_to(start_of(missed) + kWindowLen + 1);
  const std::string dead_text = chain::to_hex(address(killed->account));
  std::uint64_t reported = 0;
  json slashed;
  const bool slashed_seen = eventually(
      [&] {
        const json claim = (*renter_)->call("claim_compensation");
        reported += claim.is_object() ? claim.value("reported", 0u) : 0u;
        for (const json& e : (*renter_)->call("events", {{"name", "Slashed"}, {"party", dead_text}})) {
          if (e.value("order_id", 0u) == order_id && e["data"].value("cause", -1) == 0) {
            slashed = e;
            return true;
          }
        }
        return false;
      },
      seconds(60));
  ASSERT_TRUE(slashed_seen) << "checkpoint: the missed proof is slashed on chain";
  auto dead_slot = slot_on_chain(order_id, slot_of[killed]);
  ASSERT_TRUE(dead_slot.has_value());
  EXPECT_EQ(dead_slot->last_miss_period, missed) << "checkpoint: the miss is on chain";
  std::cerr << "[e2e] slashed: " << slashed.dump() << ", misses reported by the claim: " << reported << "\n";
  EXPECT_NE(slashed["data"].value("amount_to_owner", std::string("0")), "0") << "checkpoint: the renter is compensated";
  phase("slashed");

  // Retrieval challenges: a live host answers the renter's probes; the
  // killed one does not, so a challenge is opened on chain against it.
  SceneNode* live = hosts_.front();
  const json answered = (*renter_)->call(
      "check_provider", {{"arg", {{"order_id", std::to_string(order_id)}, {"slot", slot_of[live]}}}});
  EXPECT_EQ(answered.value("outcome", ""), "answered_offchain") << "checkpoint: the live host answers: " << answered;
  const json opened = (*renter_)->call(
      "check_provider", {{"arg", {{"order_id", std::to_string(order_id)}, {"slot", slot_of[killed]}}}});
  EXPECT_EQ(opened.value("outcome", ""), "opened") << "checkpoint: a challenge against the killed host: " << opened;
  phase("challenged");

  // The renter restarted on its data folder: files intact, a second download succeeds.
  const json files_before = (*renter_)->call("files");
  ASSERT_TRUE(renter_->process->stop()) << "the renter did not stop cleanly";
  ASSERT_TRUE(start(*renter_));
  ASSERT_FALSE((*renter_)->call("unlock", {{"password", kPassword}}).is_null());
  EXPECT_EQ((*renter_)->call("files"), files_before) << "checkpoint: file list intact after restart";
  const json third = download(order_id, "down3");
  ASSERT_FALSE(third.is_null()) << "checkpoint: download after the renter's restart";
  EXPECT_TRUE(read_all(third.value("path", "")) == big_bytes);
  phase("renter restarted");

  // A host restarted on its data folder keeps its node key and serves its shard again.
  const std::string id_before = (*live)->call("status").value("node_id", "");
  ASSERT_TRUE(live->process->stop()) << "the host did not stop cleanly";
  ASSERT_TRUE(start(*live));
  ASSERT_FALSE((*live)->call("unlock", {{"password", kPassword}}).is_null());
  const json status = (*live)->call("status");
  EXPECT_EQ(status.value("node_id", "?"), id_before) << "checkpoint: node key kept";
  const std::uint32_t live_slot = slot_of[live];
  std::optional<transport::GetResult> read_back = get_shard(status.value("addr", ""), order_id, live_slot);
  ASSERT_TRUE(read_back.has_value()) << "checkpoint: the restarted host serves its shard";
  const std::vector<std::uint64_t> indices{0};
  const std::vector<core::Bytes32> leaf{read_back->leaf};
  EXPECT_TRUE(core::verify_multiproof(root_of[live_slot], leaves_of[live_slot], indices, leaf, read_back->proof))
      << "checkpoint: the served leaf proves against the slot's root";
  phase("host restarted");

  // Past the challenge's deadline the renter reports it unanswered: missed.
  json challenge;
  for (const json& c : (*renter_)->call("list_retrieval_challenges")) {
    if (c.value("slot", json()) == slot_of[killed] || challenge.is_null()) {
      challenge = c;
    }
  }
  ASSERT_TRUE(challenge.is_object()) << "checkpoint: the renter lists its challenge";
  const std::uint64_t deadline = challenge.value("deadline", std::uint64_t{0});
  ASSERT_GT(deadline, 0u) << challenge.dump();
  move_time_to(deadline + 1);
  const bool missed_seen = eventually(
      [&] {
        (*renter_)->call("claim_compensation");
        for (const json& c : (*renter_)->call("list_retrieval_challenges")) {
          if (c.value("slot", json()) == slot_of[killed] && c.value("status", "") == "missed") {
            return true;
          }
        }
        return false;
      },
      seconds(60));
  EXPECT_TRUE(missed_seen) << "checkpoint: the challenge is reported missed: "
                           << (*renter_)->call("list_retrieval_challenges").dump();
  // The report is on chain. (Its slash comes only while the slot is still
  // matched; the watch's reports of the later misses end the contract first.)
  const std::uint64_t challenge_id = std::stoull(challenge.value("challenge_id", std::string("0")));
  retrieval_challenge::ChallengeOnChain challenges(chain());
  auto state = run(challenges.challenge(challenge_id));
  ASSERT_OK(state);
  EXPECT_EQ(state->status, 2) << "checkpoint: the challenge is missed on chain";
  phase("challenge missed");
}

// The renter killed between the placement's broadcast and the write of its
// hash, then restarted: the chain holds exactly one order for the upload and
// the renter records it.
TEST_F(E2eScenario, ARenterKilledAfterBroadcastKeepsExactlyOneOrder) {
  constexpr std::size_t kAccount = 9;
  SceneNode& renter = add("renter-killed", kAccount, false, false);
  ASSERT_TRUE(start(renter, {"--kill-at", "broadcast"}));
  ASSERT_FALSE(
      renter->call("import_wallet", {{"key", net().accounts().at(kAccount).private_key}, {"password", kPassword}})
          .is_null());
  const std::filesystem::path file = renter.data_dir / "notes.bin";
  write_random(file, 1u << 20, 7);
  json request;
  request["path"] = file.string();
  request["k"] = 1;
  request["price"] = kPriceText;
  request["duration"] = kOrderDuration;
  // The answer may or may not come before the kill.
  renter->request("start_upload", request, seconds(5));
  const int status = renter->wait_exit(seconds(60));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "checkpoint: the renter died at the broadcast (status " << status << ")";

  ASSERT_TRUE(start(renter));
  ASSERT_FALSE(renter->call("unlock", {{"password", kPassword}}).is_null());
  // Started with the wallet locked, the recovery cannot tell whether the
  // placement went out and leaves the upload failed; the user's retry settles it.
  ASSERT_TRUE(eventually(
      [&] {
        const json rows = renter->call("pending");
        return rows.empty() || rows[0].value("status", "") == "failed";
      },
      seconds(60)));
  const json rows = renter->call("pending");
  if (!rows.empty()) {
    ASSERT_FALSE(renter->call("retry_upload", {{"upload_id", rows[0].value("upload_id", "")}}).is_null());
  }
  std::uint64_t order_id = 0;
  const bool recorded = eventually(
      [&] {
        for (const json& f : renter->call("files")) {
          if (f.value("name", "") == "notes.bin") {
            order_id = f.value("order_id", std::uint64_t{0});
          }
        }
        return order_id != 0 && renter->call("pending").empty();
      },
      seconds(90));
  EXPECT_TRUE(recorded) << "checkpoint: the order is recorded after the restart: " << renter->call("pending").dump();
  const std::string owner = chain::to_hex(address(kAccount));
  const json placed = renter->call("events", {{"name", "OrderPlaced"}, {"party", owner}});
  EXPECT_EQ(placed.size(), 1u) << "checkpoint: exactly one OrderPlaced: " << placed.dump();
  if (placed.size() == 1) {
    EXPECT_EQ(placed[0].value("order_id", 0u), order_id);
  }
}

// A host killed while it receives a shard, then restarted on its data folder:
// the half-written shard is neither recorded, served nor proven.
TEST_F(E2eScenario, AHostKilledDuringIntakeKeepsNoHalfShard) {
  constexpr std::uint32_t kOne = 1;
  ASSERT_NO_FATAL_FAILURE(bring_up_hosts(3 * kOne));
  ASSERT_NO_FATAL_FAILURE(bring_up_renter());
  // Large enough that every shard takes a while to arrive.
  const std::filesystem::path file = renter_->data_dir / "intake.bin";
  write_random(file, 32u << 20, 11);
  json request;
  request["path"] = file.string();
  request["k"] = kOne;
  request["price"] = kPriceText;
  request["duration"] = kOrderDuration;
  ASSERT_FALSE((*renter_)->call("start_upload", request).is_null());

  // The first host seen with a part file in its storage folder is killed there.
  SceneNode* killed = nullptr;
  std::filesystem::path part;
  const auto until = std::chrono::steady_clock::now() + seconds(120);
  while (killed == nullptr && std::chrono::steady_clock::now() < until) {
    for (SceneNode* h : hosts_) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(h->data_dir / "store", ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".part" && it->path().stem().extension() != ".tree" &&
            it->file_size(ec) > 0) {
          h->process->kill();
          killed = h;
          part = it->path();
          break;
        }
      }
      if (killed != nullptr) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(killed, nullptr) << "checkpoint: a host caught receiving a shard";
  std::error_code ec;
  const std::uintmax_t written = std::filesystem::file_size(part, ec);
  std::cerr << "[e2e] killed " << killed->name << " with " << (ec ? 0 : written) << " bytes in " << part << "\n";
  // The renter's upload goes on for the other slots, or fails; it must not count the killed one.
  std::this_thread::sleep_for(seconds(1));

  ASSERT_TRUE(start(*killed));
  ASSERT_FALSE((*killed)->call("unlock", {{"password", kPassword}}).is_null());
  const std::filesystem::path shard = part.parent_path() / part.stem();
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  for (const json& s : (*killed)->call("shards")) {
    if (s.value("path", "") == shard.string()) {
      // A row for it may only be one the intake never completed.
      EXPECT_NE(s.value("state", ""), "matched") << "checkpoint: the half shard is not recorded stored: " << s.dump();
      order_id = s.value("order_id", std::uint64_t{0});
      slot = s.value("slot", 0u);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(shard)) << "checkpoint: no shard file from the half intake";
  // The order's id and slot are in the shard's path: store/<order>/<slot>.
  if (order_id == 0) {
    order_id = std::stoull(shard.parent_path().filename().string());
    slot = static_cast<std::uint32_t>(std::stoul(shard.stem().string()));
  }
  auto on_chain_slot = slot_on_chain(order_id, slot);
  ASSERT_TRUE(on_chain_slot.has_value());
  EXPECT_FALSE(on_chain_slot->status == offers::SlotStatus::Matched &&
               on_chain_slot->provider == address(killed->account))
      << "checkpoint: the slot is not matched to the killed host";

  // It does not serve the slot: a get of its first leaf fails.
  const std::string addr = (*killed)->call("status").value("addr", "");
  EXPECT_FALSE(get_shard(addr, order_id, slot, true).has_value())
      << "checkpoint: the killed host does not serve the half shard";

  // Its next check period passes: no proof of the owner's shards from it.
  const std::uint64_t next = (head_timestamp() - net().genesis()) / kPeriodLen + 1;
  move_time_to(start_of(next) + 1);
  std::this_thread::sleep_for(seconds(2));
  const std::string owner_text = chain::to_hex(address(kRenterAccount));
  for (const json& p : (*killed)->call("proofs")) {
    EXPECT_NE(p.value("owner", ""), owner_text) << "checkpoint: no proof from the half shard: " << p.dump();
  }
  std::shared_ptr<const proofs::ProofChain> proofs_chain = proofs::proof_chain(on_chain(std::nullopt));
  auto proven = run(proofs_chain->proven(address(kRenterAccount), address(killed->account), next, 1));
  ASSERT_OK(proven);
  EXPECT_FALSE(*proven) << "checkpoint: nothing proven on chain by the killed host";
}

}  // namespace
}  // namespace velnar::node::app::e2e
