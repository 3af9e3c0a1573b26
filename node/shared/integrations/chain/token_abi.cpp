#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::chain::token {
namespace {

template <typename T>
const Selector& selector() {
  static const Selector kSelector = selector_of(T::kSignature);
  return kSelector;
}

AbiResult<U256> decode_amount(std::string_view signature, ByteView answer, DecodeRules rules) {
  AbiReader r(answer, 1, rules);
  const U256 value = r.uint256();
  if (auto done = r.finish(); !done) {
    return tl::unexpected(AbiError{AbiError::Kind::Data, std::string(signature), std::move(done).error()});
  }
  return value;
}

}  // namespace

Bytes BalanceOf::encode() const { return AbiWriter().address(account).calldata(selector<BalanceOf>()); }
AbiResult<U256> BalanceOf::decode(ByteView answer, DecodeRules rules) {
  return decode_amount(kSignature, answer, rules);
}

Bytes Allowance::encode() const {
  return AbiWriter().address(owner).address(spender).calldata(selector<Allowance>());
}
AbiResult<U256> Allowance::decode(ByteView answer, DecodeRules rules) {
  return decode_amount(kSignature, answer, rules);
}

Bytes Approve::encode() const { return AbiWriter().address(spender).uint(amount).calldata(selector<Approve>()); }
Bytes Mint::encode() const { return AbiWriter().address(to).uint(amount).calldata(selector<Mint>()); }
Bytes Transfer::encode() const { return AbiWriter().address(to).uint(amount).calldata(selector<Transfer>()); }

Bytes encode(const TokenCall& call) {
  return std::visit([](const auto& c) { return c.encode(); }, call);
}

std::string_view signature(const TokenCall& call) {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kSignature; }, call);
}

const Hash& TransferEvent::topic() {
  static const Hash kTopic = event_topic(kSignature);
  return kTopic;
}

AbiResult<TransferEvent> TransferEvent::decode(market::Topics topics, ByteView data, DecodeRules rules) {
  return market::internal::decode_log<TransferEvent>(topics, data, 3, 1, rules,
                                                     [](market::internal::TopicReader& t, AbiReader& d) {
                                                       TransferEvent e;
                                                       e.from = t.address(1);
                                                       e.to = t.address(2);
                                                       e.value = d.uint256();
                                                       return e;
                                                     });
}

}  // namespace velnar::node::chain::token
