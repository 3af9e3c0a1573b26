// E2eScene: the scene the end-to-end scenarios and the benchmark share: hosts
// that post offers, a renter with its wallet, and the calls that upload,
// download and read a shard back. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "node/app/e2e/e2e_fixture.hpp"
#include "node/app/testing/node_fixture.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/transport/permits.hpp"

namespace velnar::node::app::e2e {

using nlohmann::json;
using std::chrono::seconds;

constexpr std::uint32_t kK = 2;
constexpr std::size_t kHosts = 3 * kK;
constexpr std::size_t kFirstHostAccount = 1;
constexpr std::size_t kRenterAccount = 7;
constexpr std::uint64_t kOrderDuration = 4;  // base periods; below 20 every period is a check

inline std::vector<char> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_random(const std::filesystem::path& path, std::size_t bytes, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> words((bytes + 7) / 8);
  for (auto& w : words) {
    w = rng();
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
}

class E2eScene : public E2eTest {
 protected:
  // Starts every host, imports its wallet, switches hosting on and posts its offer.
  void bring_up_hosts(std::size_t count = kHosts) {
    for (std::size_t i = 0; i < count; ++i) {
      const bool relay_only = i + 1 == count;
      hosts_.push_back(&add("host" + std::to_string(i), kFirstHostAccount + i, true, relay_only));
    }
    for (SceneNode* h : hosts_) {
      ASSERT_TRUE(start(*h));
    }
    for (SceneNode* h : hosts_) {
      SCOPED_TRACE(h->name);
      const json imported =
          (*h)->call("import_wallet", {{"key", net().accounts().at(h->account).private_key}, {"password", kPassword}});
      ASSERT_FALSE(imported.is_null());
      if (h->relay_only) {
        // Its offer carries the relay-only address, known once the relay is connected.
        ASSERT_TRUE(eventually([&] { return (*h)->call("status").value("relay_connected", false); }, seconds(30)))
            << "the relay-only host never reached the relay";
      }
      ASSERT_FALSE((*h)->call("hosting", {{"on", true}}).is_null());
      json offer;
      offer["price"] = kPriceText;
      offer["capacity"] = host_capacity_;
      offer["max_duration"] = 1000;
      offer["direct"] = !h->relay_only;
      const json posted = (*h)->call("post_offer", offer);
      ASSERT_FALSE(posted.is_null());
      endpoints_[h->name] = posted.value("endpoint", "");
    }
    const json relayed = json::parse(endpoints_[hosts_.back()->name], nullptr, false);
    ASSERT_TRUE(relayed.is_object()) << endpoints_[hosts_.back()->name];
  }

  void bring_up_renter() {
    renter_ = &add("renter", kRenterAccount, false, false);
    ASSERT_TRUE(start(*renter_));
    ASSERT_FALSE((*renter_)
                     ->call("import_wallet",
                            {{"key", net().accounts().at(kRenterAccount).private_key}, {"password", kPassword}})
                     .is_null());
  }

  // Starts the upload of `path` and waits until its order is placed and every
  // slot matched: the order id.
  std::uint64_t upload(const std::filesystem::path& path, std::uint32_t k = kK) {
    json request;
    request["path"] = path.string();
    request["k"] = k;
    request["price"] = kPriceText;
    request["duration"] = kOrderDuration;
    const json started = (*renter_)->call("start_upload", request);
    if (started.is_null()) {
      return 0;
    }
    const std::string upload_id = started.value("upload_id", "");
    std::uint64_t order_id = 0;
    const bool placed = eventually(
        [&] {
          for (const json& p : (*renter_)->call("pending")) {
            if (p.value("upload_id", "") == upload_id && p.value("status", "") == "failed") {
              ADD_FAILURE() << "upload failed: " << p.dump();
              return true;
            }
          }
          // The placed upload leaves the pending list and shows in the file list.
          for (const json& f : (*renter_)->call("files")) {
            if (f.value("name", "") == path.filename().string()) {
              order_id = f.value("order_id", std::uint64_t{0});
              return true;
            }
          }
          return false;
        },
        seconds(120));
    EXPECT_TRUE(placed && order_id != 0) << "the order of " << path.filename() << " was not placed";
    if (order_id == 0) {
      return 0;
    }
    const bool matched = eventually(
        [&] {
          for (const json& p : (*renter_)->call("progress")) {
            if (p.value("order_id", "") == std::to_string(order_id)) {
              return p.value("stage", "") == "matched" && p.value("matched_slots", 0) == p.value("total_slots", -1);
            }
          }
          return false;
        },
        seconds(120));
    EXPECT_TRUE(matched) << "not every slot of order " << order_id << " was matched: "
                         << (*renter_)->call("progress").dump();
    return order_id;
  }

  std::optional<offers::ChainSlot> slot_on_chain(std::uint64_t order_id, std::uint32_t slot) {
    auto read = run(on_chain(std::nullopt)->get_slot(order_id, slot));
    EXPECT_OK(read);
    return read ? *read : std::nullopt;
  }

  SceneNode* host_of(const core::Address& provider) {
    for (SceneNode* h : hosts_) {
      if (address(h->account) == provider) {
        return h;
      }
    }
    return nullptr;
  }

  // The renter's read permit, valid for an hour of chain time.
  std::optional<transport::ReadAuth> read_permit() {
    const std::string owner = chain::to_hex(address(kRenterAccount));
    const std::uint64_t expiry = head_timestamp() + 3600;
    const std::string text = transport::message(owner, expiry);
    auto sig = chain::sign_personal_message(key(kRenterAccount), std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_OK(sig);
    if (!sig) {
      return std::nullopt;
    }
    return transport::ReadAuth{owner, expiry, sig->to_hex()};
  }

  // One get of the slot's shard (leaf 0 with its proof) from the host at
  // `addr`, with the renter's read permit, over a client endpoint of the test.
  // A failed get fails the test unless `may_fail`.
  std::optional<transport::GetResult> get_shard(const std::string& addr, std::uint64_t order_id, std::uint32_t slot,
                                                bool may_fail = false) {
    auto peer = transport::parse_peer(addr);
    EXPECT_OK(peer);
    std::optional<transport::ReadAuth> auth = read_permit();
    if (!peer || !auth) {
      return std::nullopt;
    }
    const transport::ReadAuth permit = *auth;
    std::optional<transport::GetResult> out;
    const transport::quic::EndpointAddr target = *peer;
    run([&]() -> Task<bool> {
      auto client = co_await testing::start_client(77);
      EXPECT_OK(client);
      if (!client) {
        co_return false;
      }
      auto got = co_await (*client)->get(target, order_id, slot, 0, 64u << 20, permit);
      if (!may_fail) {
        EXPECT_OK(got);
      }
      if (got) {
        out = std::move(*got);
      }
      co_await (*client)->close();
      co_return true;
    }());
    return out;
  }

  // Downloads the order into a fresh folder and answers the download record.
  json download(std::uint64_t order_id, const std::string& folder) {
    const std::filesystem::path dest = dir_.path() / folder;
    return (*renter_)->call("download", {{"order_id", order_id}, {"dest_dir", dest.string()}});
  }

  // Says on the test's output how long the scene has run at each checkpoint.
  void phase(const std::string& name) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    std::cerr << "[e2e] " << ms.count() << " ms: " << name << "\n";
  }

  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::vector<SceneNode*> hosts_;
  SceneNode* renter_ = nullptr;
  std::map<std::string, std::string> endpoints_;
};

}  // namespace velnar::node::app::e2e
