/*
 * Sends sample calls, view answers and events through encode and decode and expects the same value
 * and the same bytes back. Three helper templates carry the round trips, one per kind of message,
 * and the tests feed them values chosen so that a mix-up between members would show. Because a
 * round trip cannot notice a mistake made alike in both directions, one test compares the bytes
 * with a hand-driven AbiWriter. The last part runs the signature and indexed-mask checks on
 * structs whose declarations disagree with their ABI.
 */
#include "node/shared/integrations/chain/abi_binding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node/shared/integrations/chain/market_abi.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/testing/filled.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::chain::market {
namespace {

using testing::address_filled;
using testing::filled;

// Distinct, full-width values, so that a dropped, swapped or narrowed member
// shows: every word differs from its neighbours.
const U256 kBig = U256(U128{0x0123456789abcdefULL}, U128{0xfedcba9876543210ULL});

// Compares through the member pointers in T::kFields, so a member missing from that list is not
// compared. For a call without fields the fold over an empty pack yields true.
template <typename T>
bool same_members(const T& a, const T& b) {
  return binding::apply_fields([&](const auto&... f) { return ((a.*f.member == b.*f.member) && ...); }, T::kFields);
}

// Checks the selector and the word alignment first, then decodes, compares the members, and
// encodes the decoded value once more.
template <typename T>
void expect_call_round_trip(const T& call) {
  SCOPED_TRACE(std::string(T::kSignature));
  const Bytes calldata = call.encode();
  // Stops the helper here when the selector is incomplete, because the next check forms begin() +
  // 4.
  ASSERT_GE(calldata.size(), 4u);
  EXPECT_TRUE(std::equal(calldata.begin(), calldata.begin() + 4, selector_of(T::kSignature).begin()));
  // Dynamic data is padded to whole words too: a 33-byte argument takes 64 bytes after its length
  // word.
  EXPECT_EQ((calldata.size() - 4) % 32, 0u);
  auto back = binding::decode_call<T>(calldata);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(same_members(*back, call));
  EXPECT_EQ(back->encode(), calldata);
}

// T cannot be deduced from T::Answer, so callers name it explicitly; that also lets them pass the
// answer as a braced list.
template <typename T>
void expect_answer_round_trip(const typename T::Answer& answer) {
  SCOPED_TRACE(std::string(T::kSignature));
  const Bytes data = binding::encode_answer<T>(answer);
  auto back = T::decode(data);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, answer);
  EXPECT_EQ(binding::encode_answer<T>(*back), data);
}

// Takes the event through topics and data together, then repeats the decode with the last topic
// removed.
template <typename E>
void expect_event_round_trip(const E& event) {
  SCOPED_TRACE(std::string(E::kSignature));
  const binding::Log log = binding::encode_event(event);
  // Guards topics[0] and also the size() - 1 further down, which would wrap around on an empty
  // list.
  ASSERT_FALSE(log.topics.empty());
  EXPECT_EQ(log.topics[0], event_topic(E::kSignature));
  auto back = E::decode(log.topics, log.data);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, event);
  // One topic too few is refused, whatever the data.
  auto short_log = E::decode(binding::Topics(log.topics).first(log.topics.size() - 1), log.data);
  ASSERT_FALSE(short_log.has_value());
  EXPECT_EQ(short_log.error().kind, AbiError::Kind::TopicCount);
}

TEST(AbiBindingRoundTrip, EveryCall) {
  expect_call_round_trip(PlaceOrder{kBig, 2, 3, 4, {filled(5), filled(6)}, {7, 8}, {9, 10, 11}});
  // 1ULL << 40 does not fit in 32 bits, so a capacity narrowed to uint32 on the way would come
  // back as 0.
  expect_call_round_trip(PostOffer{kBig, 1ULL << 40, 3, 0xfffffffe, true, "quic://[::1]:4433"});
  // A call without arguments: its calldata is the bare selector, and decoding must accept zero
  // words after it.
  expect_call_round_trip(WithdrawOffer{});
  expect_call_round_trip(MatchSlot{1, 2, kBig, 4, {filled(5)}, {filled(6), filled(7)}});
  expect_call_round_trip(OpenPeriod{~0ULL});
  expect_call_round_trip(SubmitProof{address_filled(1), 2, 3, {4, 5}, 6, {7}});
  expect_call_round_trip(SettleRewards{1, 2});
  expect_call_round_trip(ReportMissedProof{address_filled(1), address_filled(2), 3, 4});
  expect_call_round_trip(WithdrawCollateral{1, 0xffffffff});
  // 33 bytes spill one byte into a second word, so the padding and the offset of the array that
  // follows are both exercised.
  expect_call_round_trip(AnswerRetrieval{1, Bytes(33, 0xaa), {filled(3)}});
  expect_call_round_trip(MarkPublic{1, filled(2)});
  expect_call_round_trip(CancelUnmatched{9});
  expect_call_round_trip(OpenRetrieval{1, 2, 3, 4});
  expect_call_round_trip(ReportMissedRetrieval{5});
  expect_call_round_trip(Genesis{});
  expect_call_round_trip(PeriodLen{});
  expect_call_round_trip(WindowLen{});
  expect_call_round_trip(StepTiming{7});
  expect_call_round_trip(GetOffer{address_filled(3)});
  expect_call_round_trip(GetOrder{4});
  expect_call_round_trip(GetSlot{5, 6});
  expect_call_round_trip(Proven{address_filled(1), address_filled(2), 3, 4});
  expect_call_round_trip(PublicKey{8});
  expect_call_round_trip(PeriodSeed{9});
  expect_call_round_trip(RewardPool{1, 2});
  expect_call_round_trip(DatasetSlots{address_filled(1), address_filled(2), 3, 4});
  expect_call_round_trip(GetChallenge{10});
  expect_call_round_trip(token::BalanceOf{address_filled(1)});
  expect_call_round_trip(token::Allowance{address_filled(1), address_filled(2)});
  expect_call_round_trip(token::Approve{address_filled(1), kBig});
  expect_call_round_trip(token::Mint{address_filled(2), U256::max()});
  expect_call_round_trip(token::Transfer{address_filled(3), kBig});
}

// Covers single values, structs of fixed words, and answers with dynamic members.
TEST(AbiBindingRoundTrip, EveryViewAnswer) {
  expect_answer_round_trip<OpenRetrieval>(~0ULL);
  expect_answer_round_trip<Genesis>(1);
  expect_answer_round_trip<PeriodLen>(2);
  expect_answer_round_trip<WindowLen>(3);
  expect_answer_round_trip<StepTiming>({1, 2, 3});
  // The two GetOffer answers have their flags reversed, so exchanging the two booleans would show.
  // The 70-character endpoint of the second one needs three data words, 96 bytes with padding.
  expect_answer_round_trip<GetOffer>({kBig, 1, 2, 3, true, false, "quic://host:1"});
  expect_answer_round_trip<GetOffer>({kBig, 1, 2, 3, false, true, std::string(70, 'e')});
  expect_answer_round_trip<GetOrder>({address_filled(1), kBig, 2, 3, 4, 5, U256::max(), 6, 7});
  expect_answer_round_trip<GetSlot>({filled(1), 2, address_filled(3), 4, kBig, 5, 6, 7});
  expect_answer_round_trip<Proven>(true);
  expect_answer_round_trip<PublicKey>({true, filled(9)});
  expect_answer_round_trip<PeriodSeed>(filled(8));
  expect_answer_round_trip<RewardPool>(kBig);
  // The arrays differ in length, 3 and 2, so reading one through the other's offset would show.
  expect_answer_round_trip<DatasetSlots>({{1, 2, 3}, {4, 5}});
  expect_answer_round_trip<GetChallenge>({1, 2, 3, 4, 5, 6});
  expect_answer_round_trip<token::BalanceOf>(kBig);
  expect_answer_round_trip<token::Allowance>(U256::max());
}

TEST(AbiBindingRoundTrip, EveryEvent) {
  expect_event_round_trip(OrderPlaced{1, address_filled(2), kBig, 3, 4, 5, 6, 7, 8, {9, 10}});
  expect_event_round_trip(SlotMatched{1, 2, address_filled(3), kBig, 4});
  expect_event_round_trip(OrderCancelled{1, address_filled(2), 3, kBig});
  expect_event_round_trip(PeriodOpened{1, filled(2)});
  expect_event_round_trip(ProofAccepted{address_filled(1), address_filled(2), 3, 4});
  expect_event_round_trip(ReceiptAccepted{address_filled(1), address_filled(2), 3, 4, 5});
  // The two amounts at the end differ, as do the two addresses, so swapping neighbours of the same
  // type is caught.
  expect_event_round_trip(Slashed{1, 2, address_filled(3), address_filled(4), 5, 6, 7, kBig, U256::max()});
  expect_event_round_trip(RewardsSettled{1, 2, kBig, 3});
  expect_event_round_trip(RetrievalOpened{1, 2, address_filled(3), 4, 5, 6, 7, kBig});
  // 65 bytes are one more than two words, so the data takes three words, the last with 31 bytes of
  // padding.
  expect_event_round_trip(RetrievalAnswered{1, Bytes(65, 0x5c)});
  expect_event_round_trip(MarkedPublic{1, filled(2)});
  expect_event_round_trip(CollateralWithdrawn{1, 2, address_filled(3), kBig, U256::max()});
  expect_event_round_trip(PaymentReleased{1, 2, address_filled(3), 4, kBig, 5});
  expect_event_round_trip(token::TransferEvent{address_filled(1), address_filled(2), kBig});
}

// The generic writer lays out a call as a hand-written writer would: head
// words in order, offsets to the tails, tails after the head.
TEST(AbiBindingRoundTrip, CallBytesMatchAHandWrittenTuple) {
  // Seven head words put the roots at offset 224. Their tail is a length and one root, 64 bytes,
  // so the counts start at 288; those take a length and two words, 96 bytes, so the manifest
  // starts at 384.
  const PlaceOrder order{kBig, 2, 3, 4, {filled(5)}, {7, 8}, {9}};
  EXPECT_EQ(order.encode(), AbiWriter()
                                .uint(kBig)
                                .uint(std::uint64_t{2})
                                .uint(std::uint64_t{3})
                                .uint(std::uint64_t{4})
                                .bytes32_array(order.roots)
                                .uint64_array(order.leaf_counts)
                                .bytes(order.manifest)
                                .calldata(selector_of(PlaceOrder::kSignature)));
  const binding::Log slashed =
      binding::encode_event(Slashed{1, 2, address_filled(3), address_filled(4), 5, 6, 7, kBig, kBig});
  // Topic 0 is the signature hash, followed by the three indexed members. The count is asserted
  // before the topics are read by index.
  ASSERT_EQ(slashed.topics.size(), 4u);
  EXPECT_EQ(slashed.topics[1], U256(U128{1}).to_be());
  EXPECT_EQ(slashed.topics[2], core::address_word(address_filled(3)));
  EXPECT_EQ(slashed.topics[3], core::address_word(address_filled(4)));
  // Members that are not indexed keep their declared order in the data: 2 comes first although it
  // sits between two indexed members in the struct.
  EXPECT_EQ(slashed.data, AbiWriter()
                              .uint(std::uint64_t{2})
                              .uint(std::uint64_t{5})
                              .uint(std::uint64_t{6})
                              .uint(std::uint64_t{7})
                              .uint(kBig)
                              .uint(kBig)
                              .encode());
}

TEST(AbiBindingRoundTrip, CalldataOfAnotherCallIsRefused) {
  // Both calls carry a single argument, so the selector is what tells them apart.
  auto wrong = binding::decode_call<OpenPeriod>(CancelUnmatched{9}.encode());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, AbiError::Kind::SignatureMismatch);
  // One argument word where two are needed, under a foreign selector as well; the test asks for a
  // refusal without fixing which reason is reported.
  auto short_data = binding::decode_call<SettleRewards>(OpenPeriod{1}.encode());
  ASSERT_FALSE(short_data.has_value());
}

// The compile-time checks themselves, on a binding that lies about its types.
struct MisspelledCall {
  static constexpr std::string_view kSignature = "settleRewards(uint64,uint32)";
  std::uint64_t order_id = 0;
  // Declared as 64 bits wide while the signature says uint32 for this parameter, which is the
  // disagreement spells() has to find.
  std::uint64_t check = 0;
  static constexpr auto kFields = binding::fields(&MisspelledCall::order_id, &MisspelledCall::check);
};
struct WrongIndexedEvent {
  static constexpr std::string_view kSignature = "PeriodOpened(uint64,bytes32)";
  std::uint64_t period = 0;
  Bytes32 seed{};
  // Both fields are listed as plain ones, so the mask comes out as 0, while the ABI entry for this
  // event marks parameter 0 as indexed.
  static constexpr auto kFields = binding::fields(&WrongIndexedEvent::period, &WrongIndexedEvent::seed);
};
// The fourth value is the indexed mask: 1u means that parameter 0 of PeriodOpened travels as a
// topic.
inline constexpr std::array<AbiEntry, 2> kTinyContract{{
    {AbiEntry::Kind::Function, "settleRewards(uint64,uint64)", "", 0u, false},
    {AbiEntry::Kind::Event, "PeriodOpened(uint64,bytes32)", "", 1u, false},
}};

TEST(AbiBindingChecks, SpotBindingsThatDifferFromTheirAbi) {
  EXPECT_FALSE(binding::spells<MisspelledCall>(binding::params_of(MisspelledCall::kSignature)));
  EXPECT_TRUE(binding::spells<SettleRewards>(binding::params_of(SettleRewards::kSignature)));
  EXPECT_TRUE(binding::spells<OrderAnswer>("address,uint256,uint64,uint64,uint32,uint32,uint256,uint64,uint64"));
  // One type short of the list above: a matching prefix is not enough, the number of types has to
  // agree too.
  EXPECT_FALSE(binding::spells<OrderAnswer>("address,uint256,uint64,uint64,uint32,uint32,uint256,uint64"));
  // The second array of the answer has uint32 elements, so a difference inside the brackets must
  // count as well.
  EXPECT_FALSE(binding::spells<DatasetSlotsAnswer>("uint64[],uint64[]"));
  EXPECT_EQ(binding::indexed_mask<WrongIndexedEvent>(), 0u);
  EXPECT_EQ(binding::indexed_mask<PeriodOpened>(), 1u);
  // Bits 0, 2 and 3 are set: parameter 1 is the one among the first four that travels in the data.
  EXPECT_EQ(binding::indexed_mask<Slashed>(), 0b1101u);
  // The lookup compares the whole signature text, so a differing parameter type means no entry.
  EXPECT_FALSE(find_abi_entry(kTinyContract, AbiEntry::Kind::Function, "settleRewards(uint64,uint32)").has_value());
  EXPECT_TRUE(find_abi_entry(kTinyContract, AbiEntry::Kind::Event, PeriodOpened::kSignature).has_value());
  // The text is present in the list but belongs to an event, so asking for a function must find
  // nothing.
  EXPECT_FALSE(find_abi_entry(kTinyContract, AbiEntry::Kind::Function, PeriodOpened::kSignature).has_value());
}

}  // namespace
}  // namespace velnar::node::chain::market
