/*
 * Checks the event topic constants, the name lookup and the log decoders against inputs built in
 * the tests. Expected topics come from hashing signature texts; log data is written with AbiWriter
 * or word by word, passed through the decoders, and compared by field or by error kind. Small
 * helpers make the words, addresses and slot logs. The tests share no mutable state, so their
 * order does not matter.
 */
#include "node/features/chain_sync/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain_sync::events {
namespace {

using chain::AbiError;
using chain::AbiWriter;
using chain::Bytes;

core::Bytes32 word(std::uint64_t v) { return core::u256_be(v); }

// Hashes exactly the characters of the view, with no terminator, as Solidity does for topic 0.
core::Bytes32 keccak_of(std::string_view text) {
  return core::keccak256(core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

core::Address addr(std::uint8_t fill) {
  core::Address a{};
  a.fill(fill);
  return a;
}

TEST(EventTopics, ConstantsAreTheKeccakOfTheSignaturesAndNameTheirEvents) {
  struct Case {
    std::string_view name;
    std::string_view signature;
    core::Bytes32 topic;
  };
  // The two offer events spell their signature out here; the others take kSignature from the event
  // type, which ties type, constant and name together.
  const Case cases[] = {
      {"OfferPosted", "OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)", kOfferPostedTopic},
      {"OfferWithdrawn", "OfferWithdrawn(address)", kOfferWithdrawnTopic},
      {"OrderPlaced", OrderPlaced::kSignature, kOrderPlacedTopic},
      {"SlotMatched", SlotMatched::kSignature, kSlotMatchedTopic},
      {"OrderCancelled", OrderCancelled::kSignature, kOrderCancelledTopic},
      {"PeriodOpened", PeriodOpened::kSignature, kPeriodOpenedTopic},
      {"ProofAccepted", ProofAccepted::kSignature, kProofAcceptedTopic},
      {"ReceiptAccepted", ReceiptAccepted::kSignature, kReceiptAcceptedTopic},
      {"Slashed", Slashed::kSignature, kSlashedTopic},
      {"RewardsSettled", RewardsSettled::kSignature, kRewardsSettledTopic},
      {"RetrievalOpened", RetrievalOpened::kSignature, kRetrievalOpenedTopic},
      {"RetrievalAnswered", RetrievalAnswered::kSignature, kRetrievalAnsweredTopic},
      {"MarkedPublic", MarkedPublic::kSignature, kMarkedPublicTopic},
      {"CollateralWithdrawn", CollateralWithdrawn::kSignature, kCollateralWithdrawnTopic},
      {"PaymentReleased", PaymentReleased::kSignature, kPaymentReleasedTopic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.topic, keccak_of(c.signature));
    EXPECT_EQ(name_of(c.topic), c.name);
  }
  // Transfer stands outside the table because name_of gives it no name, as the next test shows.
  EXPECT_EQ(kTransferTopic, keccak_of("Transfer(address,address,uint256)"));
  EXPECT_EQ(kTransferTopic, Transfer::topic());
}

TEST(EventTopics, UnknownWordsHaveNoName) {
  EXPECT_EQ(name_of(kTransferTopic), std::nullopt);
  EXPECT_EQ(name_of(core::Bytes32{}), std::nullopt);
  // The space after the first comma is part of the hashed text, so the topic is a different one.
  EXPECT_EQ(name_of(keccak_of("OrderPlaced(uint64, address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)")),
            std::nullopt);
  core::Bytes32 near = kSlotMatchedTopic;
  // One flipped bit in the first byte catches a lookup that compares only the later part of the
  // word.
  near[0] ^= 1;
  EXPECT_EQ(name_of(near), std::nullopt);
}

std::string repeat(std::string_view unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) {
    s += unit;
  }
  return s;
}

// A topic has 32 bytes and an address 20, so the first 12 are dropped whether they are zero or, as
// in the first case, filled. The text is lower-case hex.
TEST(EventTopics, TopicAddrTakesTheLastTwentyBytes) {
  core::Bytes32 t{};
  t.fill(0xAB);
  EXPECT_EQ(topic_addr(t), "0x" + repeat("ab", 20));
  t = core::address_word(addr(0x01));
  EXPECT_EQ(topic_addr(t), "0x" + repeat("01", 20));
}

// Three static words of 32 bytes, 96 in all. The order id and the host are missing because they
// travel as topics.
Bytes slot_matched_data(std::uint32_t slot, std::uint64_t collateral, std::uint64_t first) {
  return AbiWriter().uint(std::uint64_t{slot}).uint(collateral).uint(first).encode();
}

std::vector<core::Bytes32> slot_matched_topics(std::uint64_t order, const core::Address& host) {
  return {kSlotMatchedTopic, word(order), core::address_word(host)};
}

// SlotMatched needs exactly three topics and at least 96 data bytes; a surplus of data is
// accepted, a surplus of topics is not.
TEST(EventDecoding, ShapeAndLengthTable) {
  const Bytes good = slot_matched_data(2, 500, 9);
  Bytes long_data = good;
  long_data.resize(128, 0xEE);
  Bytes short_data = good;
  // One byte short: the cut falls on the lowest byte of the last word, the one that holds the 9.
  short_data.resize(95);
  const auto topics3 = slot_matched_topics(7, addr(0x11));
  auto topics4 = topics3;
  topics4.push_back(word(1));
  const std::vector<core::Bytes32> topics2(topics3.begin(), topics3.begin() + 2);
  // The topic count stays at three, so only the signature can be what decode objects to.
  auto wrong_sig = topics3;
  wrong_sig[0] = kOrderCancelledTopic;

  struct Case {
    const char* what;
    std::vector<core::Bytes32> topics;
    Bytes data;
    std::optional<AbiError::Kind> error;
  };
  const Case cases[] = {
      {"three topics, 96 bytes", topics3, good, std::nullopt},
      {"128 bytes: the last word ignored", topics3, long_data, std::nullopt},
      {"95 bytes", topics3, short_data, AbiError::Kind::Data},
      {"two topics", topics2, good, AbiError::Kind::TopicCount},
      {"four topics", topics4, good, AbiError::Kind::TopicCount},
      {"no topics", {}, good, AbiError::Kind::TopicCount},
      {"topic 0 of OrderCancelled", wrong_sig, good, AbiError::Kind::SignatureMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode<SlotMatched>(c.topics, c.data);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->order_id, 7u);
      EXPECT_EQ(r->slot, 2u);
      EXPECT_EQ(r->provider, addr(0x11));
      EXPECT_EQ(r->collateral, chain::U256(core::U128{500}));
      EXPECT_EQ(r->first_period, 9u);
    }
  }
  // The error carries the signature that was asked for, not the one the log's topic 0 belongs to.
  auto mismatch = decode<SlotMatched>(wrong_sig, good);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().signature, SlotMatched::kSignature);
}

TEST(EventDecoding, NarrowValuesComeFromTheLowOrderBytes) {
  core::Bytes32 id_topic = word(0x0102030405060708ULL);
  // Words are big-endian, so a uint64 fills bytes 24 to 31. Byte 23 is the nearest byte outside it
  // and byte 0 the farthest; both are set and must not reach the result.
  id_topic[0] = 0xFF;
  id_topic[23] = 0x77;
  core::Bytes32 host_topic = core::address_word(addr(0x22));
  // An address fills bytes 12 to 31, so byte 11 is the padding right next to it.
  host_topic[0] = 0x99;
  host_topic[11] = 0x01;
  core::Bytes32 kind_word{};
  // Bytes 1 and 2 make 258 as a full number; the expected kind is 2, the last byte alone.
  kind_word[30] = 1;
  kind_word[31] = 2;
  core::Bytes32 slot_word = word(3);
  slot_word[0] = 0x42;  // beyond uint32: not looked at
  Bytes data;
  for (const core::Bytes32& w : {slot_word, word(11), word(99), kind_word}) {
    data.insert(data.end(), w.begin(), w.end());
  }
  auto r = decode<PaymentReleased>(std::vector<core::Bytes32>{kPaymentReleasedTopic, id_topic, host_topic}, data);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->order_id, 0x0102030405060708ULL);
  EXPECT_EQ(r->provider, addr(0x22));
  EXPECT_EQ(r->slot, 3u);
  EXPECT_EQ(r->period, 11u);
  EXPECT_EQ(r->kind, 2u);
}

TEST(EventDecoding, BytesTailsAreBoundsChecked) {
  const std::vector<core::Bytes32> answered_topics{kRetrievalAnsweredTopic, word(5)};
  {
    // Empty bytes encode as an offset word and a zero length with no content, and must decode to
    // an empty value, not an error.
    auto r = decode<RetrievalAnswered>(answered_topics, AbiWriter().bytes({}).encode());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->challenge_id, 5u);
    EXPECT_TRUE(r->data.empty());
  }
  {
    // Length word says 33 bytes, only 32 follow.
    Bytes data;
    // The first word is the offset of the tail, counted from the start of the data: 32 points at
    // the length word.
    for (const core::Bytes32& w : {word(32), word(33), word(0)}) {
      data.insert(data.end(), w.begin(), w.end());
    }
    auto r = decode<RetrievalAnswered>(answered_topics, data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AbiError::Kind::Data);
  }
  const std::vector<core::Bytes32> placed_topics{kOrderPlacedTopic, word(42), core::address_word(addr(0x33))};
  const Bytes manifest{1, 2, 3, 4, 5};
  // The head is eight words: seven numbers, then the offset of the manifest. The tail is a length
  // word and five bytes padded to 32, so the whole is 256 + 64 = 320 bytes.
  Bytes placed = AbiWriter()
                     .uint(std::uint64_t{1000})
                     .uint(std::uint64_t{30})
                     .uint(std::uint64_t{3})
                     .uint(std::uint64_t{10})
                     .uint(std::uint64_t{4096})
                     .uint(std::uint64_t{2})
                     .uint(std::uint64_t{6})
                     .bytes(manifest)
                     .encode();
  {
    Bytes trailing = placed;
    // Forty extra bytes also make the total, 360, no multiple of 32; neither the surplus nor the
    // odd length may fail the decode.
    trailing.insert(trailing.end(), 40, 0xCC);
    auto r = decode<OrderPlaced>(placed_topics, trailing);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->order_id, 42u);
    EXPECT_EQ(r->owner, addr(0x33));
    EXPECT_EQ(r->shard_bytes, 4096u);
    EXPECT_EQ(r->n, 6u);
    EXPECT_EQ(r->manifest, manifest);
  }
  {
    Bytes bad = placed;
    // An offset of 320 points just past the end, where no length word can be read. It replaces
    // head word 7, at byte 224.
    const core::Bytes32 past = word(bad.size());
    std::copy(past.begin(), past.end(), bad.begin() + 7 * 32);
    auto r = decode<OrderPlaced>(placed_topics, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AbiError::Kind::Data);
    // The raw entry point with the lenient settings gives the same answers.
    EXPECT_FALSE(decode_order_placed(placed_topics, bad, chain::kLenient).has_value());
    EXPECT_TRUE(decode_order_placed(placed_topics, placed, chain::kLenient).has_value());
  }
}

// decode receives topics and data but no contract address, so the emitter plays no part. Both
// parties are topics; only the value is data.
TEST(EventDecoding, TransferFromAnyContract) {
  const Bytes data = AbiWriter().uint(std::uint64_t{77}).encode();
  auto r = decode<Transfer>(
      std::vector<core::Bytes32>{kTransferTopic, core::address_word(addr(1)), core::address_word(addr(2))}, data);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->from, addr(1));
  EXPECT_EQ(r->to, addr(2));
  EXPECT_EQ(r->value, chain::U256(core::U128{77}));
}

}  // namespace
}  // namespace velnar::node::chain_sync::events
