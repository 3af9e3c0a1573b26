/*
 * Turns typed requests into Ethereum JSON-RPC calls and the answers back into typed records. Each
 * call builds its parameters as JSON text, sends them through raw_call, parses the reply and reads
 * it with a Reader, which hands out blank values for bad fields and remembers the first fault. A
 * record is therefore usable only after ok() has been checked. Transport errors pass through
 * unchanged, while an answer of the wrong shape becomes a chain error that names the method.
 * wait_for_receipt builds on the single lookups and polls until the transaction is mined, the wait
 * is cancelled or the attempts run out.
 */
#include "node/shared/integrations/chain/eth_rpc.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace velnar::node::chain {
namespace {

using nlohmann::json;

// Reads one answer; the first fault is kept and named in the error text.
class Reader {
 public:
  // Keeps only a view of the name, so the string must outlive the Reader; callers pass a literal
  // or a string held in their own coroutine frame.
  explicit Reader(std::string_view method) : method_(method) {}

  bool ok() const { return !fault_; }
  // Call it only after ok() has returned false. A typical text is "eth_getLogs: malformed answer
  // (topics is not a list)".
  AppError error() const {
    return AppError::chain(std::string(method_) + ": malformed answer (" + fault_.value_or("?") + ")");
  }
  // Later faults are dropped: they often just follow from the first, whose text is the useful one.
  void fail(std::string what) {
    if (!fault_) {
      fault_ = std::move(what);
    }
  }

  // Looks up a member and treats JSON null like an absent one. Absence is a fault only if the
  // field is required, but a value that is no object is a fault either way. The pointer returned
  // points into `object` and is valid only as long as that is.
  const json* field(const json& object, const char* name, bool required = true) {
    if (!object.is_object()) {
      fail("not an object");
      return nullptr;
    }
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
      if (required) {
        fail(std::string("no ") + name);
      }
      return nullptr;
    }
    return &*it;
  }

  // A null pointer gives zero without a new fault, because field() has already recorded one if the
  // value was required. The other readers below follow the same rule, so field() can be nested
  // straight into them.
  U256 quantity(const json* value, const char* name) {
    if (value == nullptr) {
      return U256();
    }
    if (value->is_string()) {
      if (auto q = U256::from_quantity(value->get_ref<const std::string&>())) {
        return *q;
      }
    }
    fail(std::string(name) + " is not a quantity");
    return U256();
  }
  std::uint64_t quantity64(const json* value, const char* name) {
    // An unreadable quantity comes back as zero, which fits, so the range check adds nothing to
    // the fault already kept.
    const U256 q = quantity(value, name);
    if (!q.fits_u64()) {
      fail(std::string(name) + " does not fit 64 bits");
      return 0;
    }
    return static_cast<std::uint64_t>(q.lo);
  }
  Bytes data(const json* value, const char* name) {
    if (value == nullptr) {
      return {};
    }
    if (value->is_string()) {
      if (auto b = from_hex(value->get_ref<const std::string&>())) {
        return std::move(*b);
      }
    }
    fail(std::string(name) + " is not hex data");
    return {};
  }
  // Demands exactly 32 bytes; a short value such as "0x12" is a fault and is not padded.
  core::Bytes32 word(const json* value, const char* name) {
    if (value == nullptr) {
      return {};
    }
    if (value->is_string()) {
      if (auto w = parse_bytes32(value->get_ref<const std::string&>())) {
        return *w;
      }
    }
    fail(std::string(name) + " is not a 32-byte value");
    return {};
  }
  core::Address address(const json* value, const char* name) {
    if (value == nullptr) {
      return {};
    }
    if (value->is_string()) {
      if (auto a = parse_address(value->get_ref<const std::string&>())) {
        return *a;
      }
    }
    fail(std::string(name) + " is not an address");
    return {};
  }

 private:
  std::string_view method_;
  // Empty means every field read so far was good.
  std::optional<std::string> fault_;
};

Result<json> parse_answer(std::string_view method, const std::string& text) {
  // The false turns off exceptions: text that is not JSON gives a discarded value, which is
  // checked next.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return AppError::chain(std::string(method) + ": malformed answer (not JSON)");
  }
  return value;
}

LogEntry read_log(Reader& r, const json& j) {
  LogEntry log;
  log.address = r.address(r.field(j, "address"), "address");
  if (const json* topics = r.field(j, "topics"); topics != nullptr) {
    if (!topics->is_array()) {
      r.fail("topics is not a list");
    } else {
      for (const auto& t : *topics) {
        // A bad topic still adds a zero word, which keeps the positions aligned; the recorded
        // fault makes the caller throw the whole record away.
        log.topics.push_back(r.word(&t, "topic"));
      }
    }
  }
  log.data = r.data(r.field(j, "data"), "data");
  // Block, transaction and index are optional because a log that is not yet in a block carries
  // null there. They then read as zero, so zero can also mean "not given".
  log.block_number = r.quantity64(r.field(j, "blockNumber", false), "blockNumber");
  log.block_hash = r.word(r.field(j, "blockHash", false), "blockHash");
  log.transaction_hash = r.word(r.field(j, "transactionHash", false), "transactionHash");
  log.log_index = r.quantity64(r.field(j, "logIndex", false), "logIndex");
  if (const json* removed = r.field(j, "removed", false); removed != nullptr) {
    // A `removed` that is not a boolean counts as false and is no fault.
    log.removed = removed->is_boolean() && removed->get<bool>();
  }
  return log;
}

TxReceipt read_receipt(Reader& r, const json& j) {
  TxReceipt receipt;
  receipt.transaction_hash = r.word(r.field(j, "transactionHash"), "transactionHash");
  receipt.block_hash = r.word(r.field(j, "blockHash"), "blockHash");
  receipt.block_number = r.quantity64(r.field(j, "blockNumber"), "blockNumber");
  // Success comes from the status flag if there is one, else from the presence of a state root.
  // With neither the outcome is unknown, and the receipt is refused.
  if (const json* flag = r.field(j, "status", false)) {
    const U256 status = r.quantity(flag, "status");
    if (status != U256(U128{0}) && status != U256(U128{1})) {
      r.fail("status is neither 0 nor 1");
    }
    receipt.success = status == U256(U128{1});
  } else if (const json* root = r.field(j, "root", false)) {
    // Receipts from before status flags carry the post-transaction state root:
    // the transaction was mined and did not fail.
    r.word(root, "root");
    receipt.success = true;
  } else {
    r.fail("no status");
  }
  receipt.from = r.address(r.field(j, "from"), "from");
  // Null for a transaction that creates a contract; `to` then stays empty instead of becoming the
  // zero address.
  if (const json* to = r.field(j, "to", false)) {
    receipt.to = r.address(to, "to");
  }
  if (const json* created = r.field(j, "contractAddress", false)) {
    receipt.contract_address = r.address(created, "contractAddress");
  }
  receipt.gas_used = r.quantity64(r.field(j, "gasUsed"), "gasUsed");
  // Optional: zero here can mean that the node did not report a price.
  receipt.effective_gas_price = r.quantity(r.field(j, "effectiveGasPrice", false), "effectiveGasPrice");
  if (const json* logs = r.field(j, "logs"); logs != nullptr) {
    if (!logs->is_array()) {
      r.fail("logs is not a list");
    } else {
      for (const auto& l : *logs) {
        receipt.logs.push_back(read_log(r, l));
      }
    }
  }
  return receipt;
}

BlockHeader read_block(Reader& r, const json& j) {
  BlockHeader block;
  block.number = r.quantity64(r.field(j, "number"), "number");
  block.hash = r.word(r.field(j, "hash"), "hash");
  block.parent_hash = r.word(r.field(j, "parentHash"), "parentHash");
  block.timestamp = r.quantity64(r.field(j, "timestamp"), "timestamp");
  // Left empty when the block has no base fee, so callers can tell that from a base fee of zero.
  if (const json* fee = r.field(j, "baseFeePerGas", false)) {
    block.base_fee_per_gas = r.quantity(fee, "baseFeePerGas");
  }
  return block;
}

// Leaves out `from` and `value` when they are not set, rather than sending null for them.
json call_object(const CallRequest& request) {
  json o = json::object();
  if (request.from) {
    o["from"] = to_hex(*request.from);
  }
  o["to"] = to_hex(request.to);
  o["data"] = to_hex(request.data);
  if (request.value) {
    o["value"] = request.value->to_quantity();
  }
  return o;
}

// Block numbers go out as hex quantities, for example 21000 as "0x5208", not as JSON numbers.
std::string quantity_of(std::uint64_t n) { return U256(U128{n}).to_quantity(); }

}  // namespace

// Users see this text word for word as the public message, and a test pins it, so changing the
// wording changes what they read.
AppError reverted_error(const core::Hash& tx_hash) {
  return AppError::chain("The transaction was reverted (" + to_hex(tx_hash) + ").");
}

EthRpc::EthRpc(std::shared_ptr<RpcTransport> transport, runtime::CancelToken token)
    : transport_(std::move(transport)), token_(std::move(token)) {}

// Returns the transport's text or error as it is; the typed calls do the parsing. The strings are
// taken by value so that the coroutine frame owns them while the call is suspended.
Task<Result<std::string>> EthRpc::raw_call(std::string method, std::string params_json) const {
  // Copies keep the transport alive for the whole call.
  auto transport = transport_;
  auto token = token_;
  auto out = co_await transport->call(std::move(method), std::move(params_json), std::move(token));
  co_return out;
}

namespace {

// One call whose answer is a quantity.
Task<Result<U256>> quantity_call(EthRpc rpc, std::string method, std::string params) {
  // A copy is moved into the call because `method` is still needed for the error texts, and the
  // Reader points at it.
  std::string method_name = method;
  auto text = co_await rpc.raw_call(std::move(method_name), std::move(params));
  if (!text) {
    co_return text.error();
  }
  VELNAR_CO_TRY_ASSIGN(json value, parse_answer(method, *text));
  Reader r(method);
  // The address of `value` is never null, so a JSON null is a fault here and does not read as
  // zero.
  const U256 q = r.quantity(&value, "result");
  if (!r.ok()) {
    co_return r.error();
  }
  co_return q;
}

// One lookup of a transaction by its hash: the parsed answer (null while the
// node has none).
Task<Result<json>> by_hash_call(EthRpc rpc, std::string method, core::Hash tx_hash) {
  std::string method_name = method;
  std::string params_text = json::array({to_hex(tx_hash)}).dump();
  auto text = co_await rpc.raw_call(std::move(method_name), std::move(params_text));
  if (!text) {
    co_return text.error();
  }
  co_return parse_answer(method, *text);
}

Task<Result<std::uint64_t>> quantity64_call(EthRpc rpc, std::string method, std::string params) {
  std::string method_name = method;
  auto q = co_await quantity_call(std::move(rpc), std::move(method_name), std::move(params));
  if (!q) {
    co_return q.error();
  }
  // An answer of 0x10000000000000000 (2^64) is a sound quantity but is refused here; the cast
  // below would otherwise cut it to 0.
  if (!q->fits_u64()) {
    co_return AppError::chain(method + ": malformed answer (result does not fit 64 bits)");
  }
  co_return static_cast<std::uint64_t>(q->lo);
}

}  // namespace

Task<Result<std::uint64_t>> EthRpc::chain_id() const { return quantity64_call(*this, "eth_chainId", "[]"); }

Task<Result<std::uint64_t>> EthRpc::block_number() const { return quantity64_call(*this, "eth_blockNumber", "[]"); }

Task<Result<U256>> EthRpc::gas_price() const { return quantity_call(*this, "eth_gasPrice", "[]"); }

Task<Result<U256>> EthRpc::max_priority_fee_per_gas() const {
  return quantity_call(*this, "eth_maxPriorityFeePerGas", "[]");
}

Task<Result<BlockHeader>> EthRpc::latest_block() const {
  std::string method_name = "eth_getBlockByNumber";
  // The false asks for transaction hashes instead of full transactions, which read_block would
  // ignore anyway.
  std::string params_text = R"(["latest",false])";
  auto text = co_await raw_call(std::move(method_name), std::move(params_text));
  if (!text) {
    co_return text.error();
  }
  VELNAR_CO_TRY_ASSIGN(json value, parse_answer("eth_getBlockByNumber", *text));
  Reader r("eth_getBlockByNumber");
  // A chain always has a latest block, so null is an error here, whereas block_by_number takes it
  // as "no such block".
  if (value.is_null()) {
    co_return AppError::chain("eth_getBlockByNumber: malformed answer (no latest block)");
  }
  BlockHeader block = read_block(r, value);
  if (!r.ok()) {
    co_return r.error();
  }
  co_return block;
}

Task<Result<std::optional<BlockHeader>>> EthRpc::block_by_number(std::uint64_t number) const {
  const std::string params = json::array({quantity_of(number), false}).dump();
  std::string method_name = "eth_getBlockByNumber";
  std::string params_text = params;
  auto text = co_await raw_call(std::move(method_name), std::move(params_text));
  if (!text) {
    co_return text.error();
  }
  VELNAR_CO_TRY_ASSIGN(json value, parse_answer("eth_getBlockByNumber", *text));
  // Null is a normal answer, for instance for a number beyond the head of the chain.
  if (value.is_null()) {
    co_return std::optional<BlockHeader>();
  }
  Reader r("eth_getBlockByNumber");
  BlockHeader block = read_block(r, value);
  if (!r.ok()) {
    co_return r.error();
  }
  co_return std::optional<BlockHeader>(block);
}

Task<Result<U256>> EthRpc::balance(core::Address account) const {
  return quantity_call(*this, "eth_getBalance", json::array({to_hex(account), "latest"}).dump());
}

// With `pending` the count includes transactions waiting in the node's pool; without it only mined
// ones count, which is the number to hold against a TxOrigin nonce.
Task<Result<std::uint64_t>> EthRpc::transaction_count(core::Address account, bool pending) const {
  return quantity64_call(*this, "eth_getTransactionCount",
                         json::array({to_hex(account), pending ? "pending" : "latest"}).dump());
}

Task<Result<std::uint64_t>> EthRpc::estimate_gas(CallRequest request) const {
  // Sends the call object alone, without a block tag; a test compares the full parameter list.
  return quantity64_call(*this, "eth_estimateGas", json::array({call_object(request)}).dump());
}

Task<Result<Bytes>> EthRpc::call(CallRequest request) const {
  const std::string params = json::array({call_object(request), "latest"}).dump();
  std::string method_name = "eth_call";
  std::string params_text = params;
  auto text = co_await raw_call(std::move(method_name), std::move(params_text));
  // A revert arrives here as the node's error. It must go on unchanged, since the public sentence
  // is found from the error name or selector in its text.
  if (!text) {
    co_return text.error();
  }
  VELNAR_CO_TRY_ASSIGN(json value, parse_answer("eth_call", *text));
  Reader r("eth_call");
  Bytes out = r.data(&value, "result");
  if (!r.ok()) {
    co_return r.error();
  }
  co_return out;
}

Task<Result<std::vector<LogEntry>>> EthRpc::logs(LogFilter filter) const {
  json f = json::object();
  // A missing bound means "latest", so a filter with neither bound covers only the newest block.
  f["fromBlock"] = filter.from_block ? quantity_of(*filter.from_block) : "latest";
  f["toBlock"] = filter.to_block ? quantity_of(*filter.to_block) : "latest";
  // One address goes out as a plain string and several as a list; with none the key is left out,
  // which matches any contract.
  if (filter.addresses.size() == 1) {
    f["address"] = to_hex(filter.addresses.front());
  } else if (!filter.addresses.empty()) {
    json list = json::array();
    for (const auto& a : filter.addresses) {
      list.push_back(to_hex(a));
    }
    f["address"] = std::move(list);
  }
  if (!filter.topics.empty()) {
    json topics = json::array();
    for (const auto& position : filter.topics) {
      // An open position is sent as null and not skipped, because topics match by position. A
      // filter of {{}, {A}} becomes [null, A]; without the null, A would be matched against the
      // first topic.
      if (position.empty()) {
        topics.push_back(nullptr);
      } else if (position.size() == 1) {
        topics.push_back(to_hex(position.front()));
      } else {
        json any = json::array();
        for (const auto& t : position) {
          any.push_back(to_hex(t));
        }
        topics.push_back(std::move(any));
      }
    }
    f["topics"] = std::move(topics);
  }
  std::string method_name = "eth_getLogs";
  std::string params_text = json::array({std::move(f)}).dump();
  auto text = co_await raw_call(std::move(method_name), std::move(params_text));
  if (!text) {
    co_return text.error();
  }
  VELNAR_CO_TRY_ASSIGN(json value, parse_answer("eth_getLogs", *text));
  // Null is refused as well: a search that finds nothing must answer with an empty list.
  if (!value.is_array()) {
    co_return AppError::chain("eth_getLogs: malformed answer (not a list)");
  }
  Reader r("eth_getLogs");
  std::vector<LogEntry> out;
  out.reserve(value.size());
  for (const auto& l : value) {
    out.push_back(read_log(r, l));
  }
  // Checked once after the loop, so a single bad log rejects the whole answer and no partial list
  // gets out.
  if (!r.ok()) {
    co_return r.error();
  }
  co_return out;
}

Task<Result<std::optional<TxReceipt>>> EthRpc::receipt(core::Hash tx_hash) const {
  std::string method = "eth_getTransactionReceipt";
  auto answer = co_await by_hash_call(*this, std::move(method), tx_hash);
  VELNAR_CO_TRY_ASSIGN(json value, std::move(answer));
  if (value.is_null()) {
    co_return std::optional<TxReceipt>();
  }
  Reader r("eth_getTransactionReceipt");
  TxReceipt receipt = read_receipt(r, value);
  // A well-formed receipt for another hash must not pass as this transaction's outcome.
  if (r.ok() && receipt.transaction_hash != tx_hash) {
    r.fail("the receipt is for another transaction");
  }
  if (!r.ok()) {
    co_return r.error();
  }
  co_return std::optional<TxReceipt>(std::move(receipt));
}

Task<Result<bool>> EthRpc::transaction_known(core::Hash tx_hash) const {
  std::string method = "eth_getTransactionByHash";
  auto answer = co_await by_hash_call(*this, std::move(method), tx_hash);
  VELNAR_CO_TRY_ASSIGN(json value, std::move(answer));
  // Any answer but null counts as known; its contents are not read.
  co_return !value.is_null();
}

Task<Result<std::optional<TxOrigin>>> EthRpc::transaction_origin(core::Hash tx_hash) const {
  std::string method = "eth_getTransactionByHash";
  auto answer = co_await by_hash_call(*this, std::move(method), tx_hash);
  VELNAR_CO_TRY_ASSIGN(json value, std::move(answer));
  if (value.is_null()) {
    co_return std::optional<TxOrigin>();
  }
  Reader r("eth_getTransactionByHash");
  TxOrigin origin;
  // Both fields are required, since a blank sender or nonce would be taken for a real one.
  origin.from = r.address(r.field(value, "from"), "from");
  origin.nonce = r.quantity64(r.field(value, "nonce"), "nonce");
  if (!r.ok()) {
    co_return r.error();
  }
  co_return std::optional<TxOrigin>(origin);
}

Task<Result<core::Hash>> EthRpc::send_raw_transaction(Bytes raw) const {
  std::string method_name = "eth_sendRawTransaction";
  std::string params_text = json::array({to_hex(raw)}).dump();
  auto text = co_await raw_call(std::move(method_name), std::move(params_text));
  if (!text) {
    co_return text.error();
  }
  VELNAR_CO_TRY_ASSIGN(json value, parse_answer("eth_sendRawTransaction", *text));
  Reader r("eth_sendRawTransaction");
  const core::Hash hash = r.word(&value, "result");
  // By now the node has already received the transaction, so a malformed answer does not mean that
  // it was not broadcast.
  if (!r.ok()) {
    co_return r.error();
  }
  co_return hash;
}

Task<Result<TxReceipt>> EthRpc::wait_for_receipt(core::Hash tx_hash, ReceiptWait wait) const {
  // Zero or a negative count still polls once.
  const int attempts = wait.attempts < 1 ? 1 : wait.attempts;
  for (int i = 0; i < attempts; ++i) {
    // No sleep before the first poll, so a receipt that is already there is returned at once. The
    // default of 240 attempts 500 ms apart makes 239 sleeps, about 119.5 seconds plus the time of
    // the calls.
    if (i > 0) {
      runtime::CancelToken token = token_;
      const bool slept = co_await runtime::sleep_or_cancel(wait.interval, std::move(token));
      if (!slept) {
        co_return AppError::rule(ErrorCode::Cancelled, "The wait for the transaction was cancelled.");
      }
    }
    auto found = co_await receipt(tx_hash);
    // An error from a poll ends the wait at once; only an empty answer leads to another try.
    if (!found) {
      co_return found.error();
    }
    if (found->has_value()) {
      TxReceipt r = std::move(**found);
      if (!r.success) {
        co_return reverted_error(tx_hash);
      }
      co_return r;
    }
  }
  // Tell a dropped transaction from one that is still waiting in the pool.
  auto known = co_await transaction_known(tx_hash);
  const std::string tries = std::to_string(attempts) + " polls " + std::to_string(wait.interval.count()) + " ms apart";
  // Only a clear "not known" is reported as dropped. If this lookup itself fails, the text falls
  // back to "is not mined", which claims nothing about the pool.
  if (known && !*known) {
    co_return AppError::chain("transaction " + to_hex(tx_hash) + " was dropped: the node no longer knows it (no receipt after " + tries + ")");
  }
  co_return AppError::chain("transaction " + to_hex(tx_hash) + " is not mined: no receipt after " + tries);
}

}  // namespace velnar::node::chain
