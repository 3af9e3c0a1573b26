// The chain as the index's source: against scripted answers for the shapes
// anvil never produces, and against the development chain for the rest.
#include "node/shared/integrations/chain/sync_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/market_abi.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::chain {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Sets only the outermost two bytes: addr(0x42, 0x01) is 01, eighteen zero bytes, 42, so code that
// shifts or trims an address shows up.
core::Address addr(std::uint8_t last, std::uint8_t first = 0) {
  core::Address a{};
  a[0] = first;
  a[19] = last;
  return a;
}

// Builds one big-endian 32-byte ABI word without the "0x", so that words can be joined into a
// reply. For 0x0102 byte 31 becomes 02 and byte 30 becomes 01.
std::string word_hex(std::uint64_t v) {
  core::Bytes32 w{};
  for (int i = 0; i < 8; ++i) {
    w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return to_hex(w).substr(2);
}

chain::ChainSettings fake_settings() {
  chain::ChainSettings c;
  // The .invalid ending is reserved and never resolves; answers come from the scripted handler.
  c.rpc_url = "http://fake.invalid";
  c.chain_id = 1;
  c.market = addr(0xaa);
  c.zodi = addr(0xbb);
  return c;
}

struct Scripted {
  std::shared_ptr<testing::FakeTransport> transport;
  ChainSyncSource source;
};

Scripted scripted(testing::FakeTransport::Handler handler) {
  auto t = std::make_shared<testing::FakeTransport>(std::move(handler));
  return Scripted{t, ChainSyncSource(Chain::over(fake_settings(), t))};
}

// Scripts one entry with null positions and one with full positions marked as removed, then checks
// both the parsed logs and the request that was sent.
TEST(SyncSourceScripted, LogsAskForTheWholeMarketWindowAndKeepAbsentPositions) {
  auto s = scripted([](const std::string&, const std::string&) -> Result<std::string> {
    return json::array({
                           {{"address", "0x" + std::string(40, 'a')},
                            {"topics", json::array({"0x" + std::string(64, '1')})},
                            {"data", "0x0102"},
                            {"blockNumber", nullptr},
                            {"transactionHash", nullptr},
                            {"logIndex", nullptr}},
                           {{"address", "0x" + std::string(40, 'a')},
                            {"topics", json::array()},
                            {"data", "0x"},
                            {"blockNumber", "0x64"},
                            {"transactionHash", "0x" + std::string(64, 'f')},
                            {"logIndex", "0x2"},
                            {"removed", true}},
                       })
        .dump();
  });
  auto logs = run_task(s.source.logs(100, 100));
  ASSERT_OK(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].block_number, std::nullopt);
  EXPECT_EQ((*logs)[0].transaction_hash, std::nullopt);
  EXPECT_EQ((*logs)[0].log_index, std::nullopt);
  EXPECT_EQ((*logs)[0].data, (Bytes{1, 2}));
  EXPECT_EQ((*logs)[1].block_number, 100u);
  EXPECT_EQ((*logs)[1].log_index, 2u);
  EXPECT_TRUE((*logs)[1].removed);  // passed on, not filtered

  ASSERT_EQ(s.transport->calls().size(), 1u);
  EXPECT_EQ(s.transport->calls()[0].method, "eth_getLogs");
  const json filter = json::parse(s.transport->calls()[0].params).at(0);
  // Comparing the whole filter also proves that no "topics" key was sent; 100 is 0x64.
  EXPECT_EQ(filter, json({{"address", to_hex(addr(0xaa))}, {"fromBlock", "0x64"}, {"toBlock", "0x64"}}));
}

TEST(SyncSourceScripted, FailuresAreChainErrors) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Each answer is valid JSON that fails at a different point: an object instead of a list, a
  // one-byte topic, and a block number without the 0x prefix.
  const Case cases[] = {
      {"not a list", "{}"},
      {"bad topic", R"([{"topics":["0x12"],"data":"0x"}])"},
      {"bad block number", R"([{"topics":[],"data":"0x","blockNumber":"12"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scripted([&](const std::string&, const std::string&) -> Result<std::string> { return c.answer; });
    EXPECT_ERR(run_task(s.source.logs(1, 2)), AppError::Kind::Chain);
  }
  // Here the request itself fails. The network error must come out as a Chain error on the block
  // number, header and view paths alike, and head must keep its text.
  auto down = scripted([](const std::string&, const std::string&) -> Result<std::string> {
    return AppError::network("connection refused");
  });
  auto head = run_task(down.source.head());
  EXPECT_ERR(head, AppError::Kind::Chain);
  EXPECT_THAT(head.error().display(), HasSubstr("connection refused"));
  EXPECT_ERR(run_task(down.source.block_ts(5)), AppError::Kind::Chain);
  EXPECT_ERR(run_task(down.source.slot(1, 0)), AppError::Kind::Chain);
}

// Feeds hand-built replies to two views. In the slot reply the host word has 12 bytes of ff before
// its 20 address bytes, and the status word ends in 0102, of which just the low byte counts.
TEST(SyncSourceScripted, ViewsDecodeLeniently) {
  // getSlot: status word with other non-zero bytes, a host with leading zero bytes.
  std::string slot = "0x" + std::string(64, 'e') + word_hex(7) + std::string(24, 'f') + "00" + std::string(36, '0') +
                     "12" + std::string(60, '0') + "0102" + word_hex(5) + word_hex(1) + word_hex(2) + word_hex(3) +
                     std::string(64, '9');  // trailing word ignored
  // getOffer: endpoint with an invalid byte and a truncated sequence.
  std::string endpoint = "61ff62e282";  // "a", 0xff, "b", first two bytes of a three-byte sequence
  // Six value words and the offset make a head of 7 words, so the offset 7 * 32 = 224 points at
  // the length word that follows; the 5 endpoint bytes are padded to a full word. The fifth word
  // is 0x20, a boolean that is neither 0 nor 1.
  std::string offer = "0x" + word_hex(9) + word_hex(10) + word_hex(11) + word_hex(12) + std::string(62, '0') + "20" +
                      word_hex(0) + word_hex(7 * 32) + word_hex(5) + endpoint + std::string(64 - endpoint.size(), '0');
  auto s = scripted([&](const std::string& method, const std::string& params) -> Result<std::string> {
    EXPECT_EQ(method, "eth_call");
    const std::string data = json::parse(params).at(0).at("data");
    // Both views arrive as eth_call, so the handler picks the reply by the function selector, the
    // first four bytes of the call data.
    if (data.starts_with(to_hex(selector_of(market::GetSlot::kSignature)))) {
      return json(slot).dump();
    }
    return json(offer).dump();
  });
  auto v = run_task(s.source.slot(4, 1));
  ASSERT_OK(v);
  EXPECT_EQ(v->root, "0x" + std::string(64, 'e'));
  EXPECT_EQ(v->leaf_count, 7u);
  EXPECT_EQ(v->provider, "0x00" + std::string(36, '0') + "12");
  EXPECT_EQ(v->provider->size(), 42u);
  EXPECT_EQ(v->status, 2u);
  EXPECT_EQ(v->collateral, "5");

  auto o = run_task(s.source.offer(addr(3)));
  ASSERT_OK(o);
  EXPECT_EQ(o->price, "9");
  EXPECT_EQ(o->tolerance_bps, 12u);
  EXPECT_TRUE(o->auto_match);  // any non-zero byte
  EXPECT_FALSE(o->active);
  // The literal is split because a hex escape takes in every hex digit after it, so "\xBDb" would
  // read b as part of the escape. Byte ff and the cut-off sequence e2 82 each become one U+FFFD.
  EXPECT_EQ(o->endpoint, "a\xEF\xBF\xBD"
                         "b\xEF\xBF\xBD");
}

TEST(SyncSourceScripted, TransferLogsMergeSentAndReceivedInKeyOrder) {
  // The data byte tags each scripted entry, so the result shows which copy survived and in what
  // order.
  auto entry = [](std::optional<int> block, std::optional<int> index, const char* data) {
    json j = {{"address", to_hex(addr(0xbb))}, {"topics", json::array()}, {"data", data}};
    // to_string writes decimal digits, which equal the hex form just for values below 10, as used
    // here.
    j["blockNumber"] = block ? json("0x" + std::to_string(*block)) : json(nullptr);
    j["logIndex"] = index ? json("0x" + std::to_string(*index)) : json(nullptr);
    return j;
  };
  std::vector<json> params;
  auto s = scripted([&](const std::string&, const std::string& p) -> Result<std::string> {
    params.push_back(json::parse(p).at(0));
    // The count tells the requests apart, which works because transfer_logs waits for the sent
    // answer before it asks for the received one.
    if (params.size() == 1) {  // sent
      return json::array({entry(5, 1, "0x01"), entry(3, 0, "0x02"), entry(std::nullopt, std::nullopt, "0x03")})
          .dump();
    }
    return json::array({entry(5, 1, "0x04"), entry(std::nullopt, std::nullopt, "0x05"), entry(3, std::nullopt, "0x06")})
        .dump();
  });
  const core::Address account = addr(0x42, 0x01);
  // The scripted blocks 3 and 5 lie outside 10..20 and still come back: the range is for the
  // endpoint to apply, and the source does not check it.
  auto logs = run_task(s.source.transfer_logs(addr(0xbb), account, 10, 20));
  ASSERT_OK(logs);
  std::vector<Bytes> order;
  for (const auto& l : *logs) {
    order.push_back(l.data);
  }
  // (none,none) x2 collapse; (3,none) < (3,0); (5,1) x2 collapse keeping the sent one.
  EXPECT_EQ(order, (std::vector<Bytes>{{0x03}, {0x06}, {0x02}, {0x01}}));

  ASSERT_EQ(params.size(), 2u);
  core::Bytes32 who{};
  std::copy(account.begin(), account.end(), who.begin() + 12);
  const std::string topic0 = to_hex(token::TransferEvent::topic());
  EXPECT_EQ(params[0]["address"], to_hex(addr(0xbb)));
  EXPECT_EQ(params[0]["fromBlock"], "0xa");
  EXPECT_EQ(params[0]["toBlock"], "0x14");
  EXPECT_EQ(params[0]["topics"], json::array({topic0, to_hex(who)}));
  EXPECT_EQ(params[1]["topics"], json::array({topic0, nullptr, to_hex(who)}));
}

TEST(SyncSourceScripted, SortAndDedupKeepsTheFirstOfEachKey) {
  auto log = [](std::optional<std::uint64_t> b, std::optional<std::uint64_t> i, std::uint8_t tag) {
    SyncLog l;
    l.block_number = b;
    l.log_index = i;
    l.data = {tag};
    return l;
  };
  // Keys in order are (none,4), (1,9), (2,0), (2,0), so tags 4, 2 and 1 stay and tag 3, the later
  // of the equal pair, is dropped.
  const auto out = sort_and_dedup_logs({log(2, 0, 1), log(1, 9, 2), log(2, 0, 3), log(std::nullopt, 4, 4)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data, Bytes{4});
  EXPECT_EQ(out[1].data, Bytes{2});
  EXPECT_EQ(out[2].data, Bytes{1});
  EXPECT_TRUE(sort_and_dedup_logs({}).empty());
}

class SyncSourceDevnet : public testing::DevnetTest {};

TEST_F(SyncSourceDevnet, AnswersTheMarketsStateAndLogs) {
  const std::size_t renter = 4;
  const std::size_t host = 5;
  // The source under test only reads; `c` sends as the renter and also serves as the reference to
  // compare the head with.
  auto source = make_sync_source(chain());
  const Chain c = chain(local_sender(renter));

  auto head = run(source->head());
  ASSERT_OK(head);
  EXPECT_EQ(*head, run(c.block_number()).value());
  auto missing = run(source->block_ts(*head + 1000));
  EXPECT_ERR(missing, AppError::Kind::Chain);
  EXPECT_EQ(missing.error().display(), "chain: Block " + std::to_string(*head + 1000) + " not found.");

  // A host that never posted reads as zeros; an unknown order is refused by this market.
  auto nobody = run(source->offer(address(9)));
  ASSERT_OK(nobody);
  EXPECT_EQ(*nobody, (OfferView{"0", 0, 0, 0, false, false, ""}));
  EXPECT_ERR(run(source->order(999999)), AppError::Kind::Chain);

  // The renter gets tokens and an allowance before placing the order; 2^80 units cover the price
  // of 2^70.
  auto minted = run(c.send_token(token::Mint{address(renter), U256(U128{1} << 80)}));
  ASSERT_OK(minted);
  ASSERT_OK(run(c.ensure_allowance(U256::max())));
  market::PlaceOrder place;
  place.price = U256(U128{1} << 70);  // above 2^64: full digits
  place.duration = 20;
  place.shard_bytes = 64;
  place.k = 1;
  // The last root bytes a0, a1 and a2 make the slots distinguishable, so slot 2 below must report
  // a2.
  for (std::uint8_t i = 0; i < 3; ++i) {
    core::Bytes32 root{};
    root[31] = static_cast<std::uint8_t>(0xa0 + i);
    place.roots.push_back(root);
    place.leaf_counts.push_back(2);
  }
  place.manifest = Bytes{1, 2, 3};
  auto placed = run(c.send_market(place));
  ASSERT_OK(placed);

  auto logs = run(source->logs(placed->block_number, placed->block_number));
  ASSERT_OK(logs);
  std::optional<std::uint64_t> order_id;
  for (const auto& l : *logs) {
    EXPECT_EQ(l.address, net().market());
    EXPECT_EQ(l.block_number, placed->block_number);
    EXPECT_EQ(l.transaction_hash, placed->transaction_hash);
    ASSERT_TRUE(l.log_index.has_value());
    // The emptiness test guards topics[0]; the order's id is taken from the event and not assumed.
    if (!l.topics.empty() && l.topics[0] == market::OrderPlaced::topic()) {
      order_id = market::OrderPlaced::decode(l.topics, l.data).value().order_id;
    }
  }
  ASSERT_TRUE(order_id.has_value());
  // The mint's block holds no market log.
  auto empty = run(source->logs(minted->block_number, minted->block_number));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  auto order = run(source->order(*order_id));
  ASSERT_OK(order);
  EXPECT_EQ(order->owner, to_hex(address(renter)));
  EXPECT_EQ(order->price, "1180591620717411303424");
  // `n` was not set in the request: it follows from the three roots.
  EXPECT_EQ(order->n, 3u);
  EXPECT_EQ(order->k, 1u);
  EXPECT_EQ(order->shard_bytes, 64u);
  EXPECT_EQ(order->duration, 20u);

  auto slot = run(source->slot(*order_id, 2));
  ASSERT_OK(slot);
  EXPECT_EQ(slot->root, to_hex(place.roots[2]));
  EXPECT_EQ(slot->leaf_count, 2u);
  // No host has taken the slot, so the zero address reads as absent.
  EXPECT_EQ(slot->provider, std::nullopt);
  EXPECT_EQ(slot->status, 0u);

  auto ts = run(source->block_ts(placed->block_number));
  ASSERT_OK(ts);
  EXPECT_GT(*ts, 0u);

  const Chain h = chain(local_sender(host));
  ASSERT_OK(run(h.send_market(market::PostOffer{U256(U128{7000}), 1 << 20, 100, 250, true, "relay:x"})));
  auto offer = run(source->offer(address(host)));
  ASSERT_OK(offer);
  // `active` is no part of the posted values; the view reports it as true once the offer is
  // posted.
  EXPECT_EQ(*offer, (OfferView{"7000", 1u << 20, 100, 250, true, true, "relay:x"}));
}

TEST_F(SyncSourceDevnet, TransferLogsAnswerSentReceivedAndSelfOnce) {
  const std::size_t me = 6;
  const std::size_t other = 7;
  auto source = make_sync_source(chain());
  const Chain mine = chain(local_sender(me));
  const Chain theirs = chain(local_sender(other));
  // Starts one block past the present head, so transfers from before this test stay out of the
  // window.
  const std::uint64_t first = run(mine.block_number()).value() + 1;
  // A mint to `me` matches the received request, so its 100 heads the expected list.
  ASSERT_OK(run(mine.send_token(token::Mint{address(me), U256(U128{100})})));
  ASSERT_OK(run(theirs.send_token(token::Mint{address(other), U256(U128{100})})));
  ASSERT_OK(run(mine.send_token(token::Transfer{address(other), U256(U128{3})})));
  ASSERT_OK(run(theirs.send_token(token::Transfer{address(me), U256(U128{4})})));
  // Both requests find this one; the merge has to bring it down to one log.
  ASSERT_OK(run(mine.send_token(token::Transfer{address(me), U256(U128{5})})));
  ASSERT_OK(run(theirs.send_token(token::Transfer{address(8), U256(U128{6})})));  // not ours
  // Read after the last transaction, so the window covers all six.
  const std::uint64_t last = run(mine.block_number()).value();

  auto logs = run(source->transfer_logs(net().zodi(), address(me), first, last));
  ASSERT_OK(logs);
  std::vector<U256> values;
  for (const auto& l : *logs) {
    auto t = token::TransferEvent::decode(l.topics, l.data);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->from == address(me) || t->to == address(me));
    values.push_back(t->value);
  }
  // The mint to me, sent 3, received 4, self 5: in chain order, the self-transfer once.
  EXPECT_EQ(values, (std::vector<U256>{U256(U128{100}), U256(U128{3}), U256(U128{4}), U256(U128{5})}));
}

}  // namespace
}  // namespace velnar::node::chain
