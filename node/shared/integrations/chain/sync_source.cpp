/*
 * Answers the index's questions by turning chain client replies into plain records. Log queries
 * pass through get_logs, which sends one filter and has read_log check each returned object;
 * contract views pass through lenient_view, which encodes the call, sends it to the configured
 * market and decodes the reply. The methods then render amounts and addresses as text or, for
 * transfers, join two log queries with sort_and_dedup_logs. The one shared piece of state is
 * chain_, which the methods read before their first suspension and do not change.
 */
#include "node/shared/integrations/chain/sync_source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "node/shared/integrations/chain/market_abi.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::chain {
namespace {

using nlohmann::json;

std::string quantity_of(std::uint64_t value) { return U256(U128{value}).to_quantity(); }

// Reads one log object; absent positions stay absent. A field of the wrong
// form makes the whole answer malformed.
std::optional<SyncLog> read_log(const json& j, std::string& fault) {
  // json::find on a value that is not an object just returns end(), so without this check an entry
  // such as 5 would pass as a log with every field absent.
  if (!j.is_object()) {
    fault = "log is not an object";
    return std::nullopt;
  }
  // A null result has two meanings: the field is absent, or it has the wrong type and `fault` is
  // set. The check before the final return tells the two apart. The pointer refers into `j`, so
  // nothing is copied.
  auto text = [&](const char* name) -> const std::string* {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) {
      return nullptr;
    }
    if (!it->is_string()) {
      fault = std::string(name) + " is not a string";
      return nullptr;
    }
    return &it->get_ref<const std::string&>();
  };
  // Same convention as `text`: "0x64" gives 100, while "12" without the prefix, or a number above
  // 64 bits, sets `fault` and reads as absent.
  auto quantity = [&](const char* name) -> std::optional<std::uint64_t> {
    const std::string* t = text(name);
    if (t == nullptr) {
      return std::nullopt;
    }
    auto q = U256::from_quantity(*t);
    if (!q || !q->fits_u64()) {
      fault = std::string(name) + " is not a 64-bit quantity";
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(q->lo);
  };

  SyncLog log;
  if (const std::string* a = text("address")) {
    auto addr = parse_address(*a);
    if (!addr) {
      fault = "address is not an address";
      return std::nullopt;
    }
    log.address = *addr;
  }
  if (auto it = j.find("topics"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      fault = "topics is not a list";
      return std::nullopt;
    }
    for (const auto& t : *it) {
      auto word = t.is_string() ? parse_bytes32(t.get_ref<const std::string&>()) : std::nullopt;
      if (!word) {
        fault = "topic is not a 32-byte value";
        return std::nullopt;
      }
      log.topics.push_back(*word);
    }
  }
  if (const std::string* d = text("data")) {
    auto bytes = from_hex(*d);
    if (!bytes) {
      fault = "data is not hex data";
      return std::nullopt;
    }
    log.data = std::move(*bytes);
  }
  log.block_number = quantity("blockNumber");
  if (const std::string* h = text("transactionHash")) {
    auto hash = parse_bytes32(*h);
    if (!hash) {
      fault = "transactionHash is not a 32-byte value";
      return std::nullopt;
    }
    log.transaction_hash = *hash;
  }
  log.log_index = quantity("logIndex");
  if (auto it = j.find("removed"); it != j.end() && it->is_boolean()) {
    log.removed = it->get<bool>();
  }
  // Catches wrong types and bad quantities that the helpers reported as absent. Without it a log
  // with blockNumber "12" would be accepted as one that has no block.
  if (!fault.empty()) {
    return std::nullopt;
  }
  return log;
}

// One eth_getLogs request with explicit block numbers, one address and the
// given topic positions (null: any).
Task<Result<std::vector<SyncLog>>> get_logs(EthRpc rpc, core::Address address, std::uint64_t first,
                                            std::uint64_t last, json topics) {
  json filter = json::object();
  filter["address"] = to_hex(address);
  filter["fromBlock"] = quantity_of(first);
  filter["toBlock"] = quantity_of(last);
  if (!topics.is_null()) {
    filter["topics"] = std::move(topics);
  }
  std::string method = "eth_getLogs";
  std::string params = json::array({std::move(filter)}).dump();
  auto text = co_await rpc.raw_call(std::move(method), std::move(params));
  if (!text) {
    co_return chain_err(text.error());
  }
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) {
    co_return AppError::chain("eth_getLogs: malformed answer (not a list)");
  }
  std::vector<SyncLog> out;
  out.reserve(value.size());
  for (const auto& entry : value) {
    // Must start empty for each entry, since read_log takes any text in it as a failure.
    std::string fault;
    auto log = read_log(entry, fault);
    if (!log) {
      co_return AppError::chain("eth_getLogs: malformed answer (" + fault + ")");
    }
    out.push_back(std::move(*log));
  }
  co_return out;
}

// An eth_call of a market view, decoded leniently.
template <typename View>
Task<Result<typename View::Answer>> lenient_view(Chain chain, View view) {
  Bytes data = view.encode();
  const core::Address market = chain.settings().market;
  auto answer = co_await chain.call(market, std::move(data));
  if (!answer) {
    co_return chain_err(answer.error());
  }
  auto decoded = View::decode(*answer, kLenient);
  // A decode failure goes through to_app_error first, so that callers see a Chain error whether
  // the call or the decoding failed.
  if (!decoded) {
    co_return chain_err(to_app_error(decoded.error()));
  }
  co_return std::move(*decoded);
}

}  // namespace

Task<Result<std::uint64_t>> ChainSyncSource::head() const {
  Chain chain = chain_;
  auto n = co_await chain.block_number();
  if (!n) {
    co_return chain_err(n.error());
  }
  co_return *n;
}

Task<Result<std::vector<SyncLog>>> ChainSyncSource::logs(std::uint64_t first, std::uint64_t last) const {
  EthRpc rpc = chain_.rpc();
  const core::Address market = chain_.settings().market;
  auto out = co_await get_logs(std::move(rpc), market, first, last, json());
  co_return out;
}

Task<Result<std::uint64_t>> ChainSyncSource::block_ts(std::uint64_t block) const {
  Chain chain = chain_;
  auto header = co_await chain.block_by_number(block);
  // Two layers: the outer result fails when the request fails, the inner optional is empty when
  // the endpoint has no such block.
  if (!header) {
    co_return chain_err(header.error());
  }
  if (!header->has_value()) {
    co_return AppError::chain("Block " + std::to_string(block) + " not found.");
  }
  co_return (*header)->timestamp;
}

Task<Result<OrderView>> ChainSyncSource::order(std::uint64_t order_id) const {
  market::GetOrder call;
  call.order_id = order_id;
  auto a = co_await lenient_view(chain_, call);
  if (!a) {
    co_return a.error();
  }
  OrderView v;
  v.owner = to_hex(a->owner);
  // Decimal text keeps amounts beyond 64 bits exact: 2^70 becomes "1180591620717411303424".
  v.price = a->price.to_decimal();
  v.duration = a->duration;
  v.shard_bytes = a->shard_bytes;
  v.k = a->k;
  v.n = a->n;
  v.per_check = a->per_check.to_decimal();
  v.step = a->step;
  v.checks = a->checks;
  co_return v;
}

Task<Result<SlotView>> ChainSyncSource::slot(std::uint64_t order_id, std::uint32_t slot) const {
  market::GetSlot call;
  call.order_id = order_id;
  call.slot = slot;
  auto a = co_await lenient_view(chain_, call);
  if (!a) {
    co_return a.error();
  }
  SlotView v;
  v.root = to_hex(a->root);
  v.leaf_count = a->leaf_count;
  // One non-zero byte is enough to count as a host, so an address of 19 zero bytes and a final
  // 0x12 is still reported.
  const bool no_host = std::all_of(a->provider.begin(), a->provider.end(), [](std::uint8_t b) { return b == 0; });
  if (!no_host) {
    v.provider = to_hex(a->provider);
  }
  v.status = a->status;
  v.collateral = a->collateral.to_decimal();
  v.first_period = a->first_period;
  v.last_proof_period = a->last_proof_period;
  v.last_miss_period = a->last_miss_period;
  co_return v;
}

Task<Result<OfferView>> ChainSyncSource::offer(core::Address host) const {
  market::GetOffer call;
  call.provider = host;
  auto a = co_await lenient_view(chain_, call);
  if (!a) {
    co_return a.error();
  }
  OfferView v;
  v.price = a->price.to_decimal();
  v.capacity_bytes = a->capacity_bytes;
  v.max_duration = a->max_duration;
  v.tolerance_bps = a->tolerance_bps;
  v.auto_match = a->auto_match;
  v.active = a->active;
  // The contract returns raw bytes, so invalid UTF-8 is replaced rather than passed on: 61 ff 62
  // becomes "a", U+FFFD, "b".
  v.endpoint = core::utf8_lossy(a->endpoint);
  co_return v;
}

Task<Result<std::vector<SyncLog>>> ChainSyncSource::transfer_logs(core::Address token, core::Address account,
                                                                  std::uint64_t first, std::uint64_t last) const {
  core::Bytes32 account_topic{};
  // Indexed addresses sit right-aligned in a 32-byte topic: the 20 address bytes follow 12 zero
  // bytes.
  std::memcpy(account_topic.data() + 12, account.data(), account.size());
  const std::string topic0 = to_hex(token::TransferEvent::topic());
  const std::string who = to_hex(account_topic);
  EthRpc rpc = chain_.rpc();

  // Sent first, then received; one after the other.
  json sent_topics = json::array({topic0, who});
  auto sent = co_await get_logs(rpc, token, first, last, std::move(sent_topics));
  if (!sent) {
    co_return sent.error();
  }
  // Topic positions in a filter must all match, so one request cannot ask for sender or recipient.
  // Here null lets any sender pass and `who` stands in the recipient's place.
  json received_topics = json::array({topic0, nullptr, who});
  auto received = co_await get_logs(rpc, token, first, last, std::move(received_topics));
  if (!received) {
    co_return received.error();
  }
  // Sent logs go first so that, for a self-transfer found by both requests, the sent copy is the
  // one kept.
  std::vector<SyncLog> merged = std::move(*sent);
  merged.insert(merged.end(), std::make_move_iterator(received->begin()), std::make_move_iterator(received->end()));
  co_return sort_and_dedup_logs(std::move(merged));
}

std::vector<SyncLog> sort_and_dedup_logs(std::vector<SyncLog> merged) {
  // std::optional orders an absent value before any present one.
  auto key = [](const SyncLog& l) { return std::pair(l.block_number, l.log_index); };
  if (merged.size() >= 2) {
    // Stability matters: among equal keys the earlier input stays in front and is the one that
    // survives below.
    std::stable_sort(merged.begin(), merged.end(),
                     [&](const SyncLog& a, const SyncLog& b) { return key(a) < key(b); });
  }
  std::vector<SyncLog> out;
  out.reserve(merged.size());
  for (auto& l : merged) {
    // Sorting puts equal keys side by side, so comparing with the last kept entry finds each
    // duplicate. Two logs that lack both numbers also have equal keys and collapse to the first.
    if (!out.empty() && key(out.back()) == key(l)) {
      continue;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::shared_ptr<const SyncSource> make_sync_source(Chain chain) {
  return std::make_shared<const ChainSyncSource>(std::move(chain));
}

}  // namespace velnar::node::chain
