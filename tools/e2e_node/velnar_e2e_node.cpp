// A whole node in a process of its own, for end-to-end tests and benchmarks:
// Node::start on the data folder given (config.json, wallet, node key,
// node.db), bound to 127.0.0.1, with a clock that follows the latest block
// time of the configured chain. It reads one JSON request per line on standard
// input and answers each with one JSON line on standard output:
//   {"id": 7, "cmd": "status", ...}  ->  {"id": 7, "ok": true, "result": ...}
//                                        {"id": 7, "ok": false, "error": "..."}
// Requests run concurrently; answers come in completion order. The end of
// standard input (or "shutdown") stops the node and exits 0.
//
//   velnar-e2e-node DATA_DIR [--kill-at POINT]
//
// --kill-at: the process kills itself with SIGKILL when the upload path
// reaches POINT (the orders feature's kill points).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/u128.hpp"
#include "node/api/commands/check_commands.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/download/model.hpp"
#include "node/features/download/service.hpp"
#include "node/features/keys/backup.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/orders/dto.hpp"
#include "node/features/orders/kill_points.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/proofs/model.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/storage/model.hpp"
#include "node/features/storage/repo.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/integrations/chain/eth_rpc.hpp"
#include "node/shared/integrations/chain/rpc_transport.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace {

using namespace velnar;
using namespace velnar::node;
using nlohmann::json;

// The poll pause starts when a read has ended, so two reads of the follower do not overlap; the
// limit applies to one read.
constexpr std::chrono::milliseconds kClockPoll{100};
constexpr std::chrono::milliseconds kClockReadLimit{2000};

// The latest block's time, refreshed by follow_chain; readable from any thread.
class ChainClock final : public clock::Clock {
 public:
  // Gives 0 until the first set, which is why start stores a block time before it hands the clock
  // to the node.
  std::uint64_t now() const override { return seconds_.load(std::memory_order_acquire); }
  void set(std::uint64_t seconds) { seconds_.store(seconds, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> seconds_{0};
};

// Cancels `token` after `wait` unless `done` is cancelled first.
Task<void> cancel_after(std::chrono::milliseconds wait, runtime::CancelToken token, runtime::CancelToken done) {
  // A true result means the full wait passed; if done ended the sleep early, the token is left
  // alone.
  const bool slept = co_await runtime::sleep_or_cancel(wait, done);
  if (slept) {
    token.cancel();
  }
}

// The latest block's time; every read is bounded so a stuck call cannot stop the clock.
Task<Result<std::uint64_t>> latest_time(std::shared_ptr<chain::RpcTransport> rpc, runtime::CancelToken parent) {
  // Two tokens, one for each side of the race: the first ends the read when the timer fires, the
  // second ends the timer when the read returns.
  const runtime::CancelToken token = parent.child();
  const runtime::CancelToken done = parent.child();
  auto executor = co_await boost::asio::this_coro::executor;
  // Detached, so the timer may outlive this coroutine by a moment; it can, since it holds its
  // tokens by value.
  boost::asio::co_spawn(executor, cancel_after(kClockReadLimit, token, done), boost::asio::detached);
  Task<Result<std::string>> reading = rpc->call("eth_getBlockByNumber", R"(["latest",false])", token);
  Result<std::string> block = co_await std::move(reading);
  // Done before the result is looked at, so the timer is released after a failed read too.
  done.cancel();
  if (!block) {
    co_return tl::unexpected(block.error());
  }
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so ends in the error below instead of a throw.
  const json parsed = json::parse(*block, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("timestamp") || !parsed["timestamp"].is_string()) {
    co_return tl::unexpected(AppError::chain("no block timestamp"));
  }
  // Base 16 accepts the 0x prefix of the chain's numbers: "0x65" gives 101.
  co_return std::stoull(parsed["timestamp"].get<std::string>(), nullptr, 16);
}

// Runs until the token is cancelled. The shared pointers are taken by value because the coroutine
// is started detached and has to keep both objects alive itself.
Task<void> follow_chain(std::shared_ptr<chain::RpcTransport> rpc, std::shared_ptr<ChainClock> clock,
                        runtime::CancelToken token) {
  while (!token.is_cancelled()) {
    Result<std::uint64_t> seconds = co_await latest_time(rpc, token);
    // A failed read leaves the last time standing, and an older block does not turn the clock
    // back: at 100, a read of 96 changes nothing.
    if (seconds && *seconds > clock->now()) {
      clock->set(*seconds);
    }
    const bool slept = co_await runtime::sleep_or_cancel(kClockPoll, token);
    if (!slept) {
      co_return;
    }
  }
}

std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: 0x9d gives 9 and then 13, written "9d".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// One answer line at a time: answers of concurrent requests never interleave.
std::mutex out_mutex;
// Without an indent argument dump puts the whole value on one line and escapes line breaks inside
// strings, which keeps the one-line protocol. std::endl also flushes, so a caller waiting on the
// pipe sees the answer at once.
void answer(const json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << std::endl;
}

std::string kill_at;
// The hook is a plain function and cannot capture anything, hence the global it compares with.
// SIGKILL cannot be caught: no destructor, flush or shutdown runs, so what is left on disk is what
// a sudden crash would leave.
void kill_here(std::string_view point) {
  if (point == kill_at) {
    ::raise(SIGKILL);
  }
}

using app::Host;

// The services expose the shard server under a base type; the cast recovers the offer service and
// shares ownership with the original pointer.
std::shared_ptr<offers::OfferService> offer_service(const Host& host) {
  return std::dynamic_pointer_cast<offers::OfferService>(host.services->shard_server());
}

Task<Result<json>> status(std::shared_ptr<app::Node> node) {
  json out;
  auto addr = node->net->addr_json();
  VELNAR_CO_TRY(addr);
  out["addr"] = *addr;
  auto pub = node->net->public_addr_json();
  VELNAR_CO_TRY(pub);
  // Two layers: the result may be an error, and a good result may still hold no address, which is
  // reported as null.
  out["public_addr"] = pub->has_value() ? json(**pub) : json(nullptr);
  out["relay_connected"] = node->net->relay_connected();
  out["node_id"] = hex_of(node->net->endpoint()->secret_key().public_key());
  auto wallet = node->wallet->current_address();
  // A wallet that gives no current address is no error here: status then answers null, so a caller
  // can ask before importing or unlocking.
  out["address"] = wallet ? json(chain::to_hex(*wallet)) : json(nullptr);
  out["now"] = node->clock->now();
  co_return out;
}

Task<Result<json>> import_wallet(std::shared_ptr<app::Node> node, json req) {
  // A missing or wrongly typed field makes at or get throw; handle turns that into a "bad request"
  // answer. The other commands read their required fields the same way.
  wallet::ImportWalletDto dto(req.at("key").get<std::string>(), req.at("password").get<std::string>());
  auto imported = co_await node->keys->import_wallet(std::move(dto));
  VELNAR_CO_TRY(imported);
  // The renter's files key is backed up by hand in the interface; here it is taken as done.
  auto saved = co_await node->keys->save_backup(keys::Backup::confirmed_record());
  VELNAR_CO_TRY(saved);
  co_return json{{"address", imported->address}};
}

Task<Result<json>> unlock(std::shared_ptr<app::Node> node, json req) {
  auto unlocked = co_await node->keys->unlock(req.at("password").get<std::string>());
  VELNAR_CO_TRY(unlocked);
  co_return json{{"address", unlocked->address}};
}

Task<Result<json>> hosting(std::shared_ptr<app::Node> node, json req) {
  auto set = co_await node->set_hosting(req.at("on").get<bool>());
  VELNAR_CO_TRY(set);
  co_return json::object();
}

// Posts the host's offer. With "direct" the offer carries the endpoint's
// direct addresses instead of its relay-only public address.
Task<Result<json>> post_offer(std::shared_ptr<app::Node> node, json req) {
  std::optional<Host> host = co_await node->host();
  // The host is optional, and without it there is no offer service to ask, so the request is
  // refused instead of waiting.
  if (!host) {
    co_return fail(AppError::rule(ErrorCode::NotReady, "no hosting services"));
  }
  auto offers = offer_service(*host);
  // Optional field, false when absent. The endpoint has to be replaced before the offer is posted,
  // or the posted offer would still carry the previous one.
  if (req.value("direct", false)) {
    auto addr = node->net->addr_json();
    VELNAR_CO_TRY(addr);
    VELNAR_CO_TRY(offers->set_endpoint(*addr));
  }
  // The price travels as decimal text because a 128-bit amount can exceed what a JSON number holds
  // exactly.
  auto price = core::u128_from_decimal(req.at("price").get<std::string>());
  if (!price) {
    co_return fail(AppError::invalid("price"));
  }
  offers::OfferInput input{*price, req.at("capacity").get<std::uint64_t>(), req.at("max_duration").get<std::uint64_t>(),
                           0, true};
  auto posted = co_await offers->post_offer(input);
  VELNAR_CO_TRY(posted);
  // Answers with the transaction and the endpoint, so a test can see which address went out; a
  // missing endpoint becomes an empty string.
  co_return json{{"tx", *posted}, {"endpoint", offers->endpoint().value_or("")}};
}

Task<Result<json>> start_upload(std::shared_ptr<app::Node> node, json req) {
  orders::StartUploadDto dto;
  dto.path = req.at("path").get<std::string>();
  dto.k = req.at("k").get<std::uint32_t>();
  // Passed on as text; unlike post_offer, this command does not parse the price itself.
  dto.price = req.at("price").get<std::string>();
  dto.duration = req.at("duration").get<std::uint64_t>();
  auto started = co_await node->orders()->start_upload(std::move(dto));
  VELNAR_CO_TRY(started);
  json out = *started;
  co_return out;
}

Task<Result<json>> pending(std::shared_ptr<app::Node> node) {
  auto rows = co_await node->orders()->list_pending_uploads(std::nullopt);
  VELNAR_CO_TRY(rows);
  // Starts as an array so that no rows gives [] and not null; the other list commands do the same.
  json out = json::array();
  for (const auto& row : *rows) {
    out.push_back(row);
  }
  co_return out;
}

Task<Result<json>> progress(std::shared_ptr<app::Node> node) {
  auto rows = co_await node->orders()->progress();
  VELNAR_CO_TRY(rows);
  json out = json::array();
  for (const auto& row : *rows) {
    out.push_back(row);
  }
  co_return out;
}

Task<Result<json>> files(std::shared_ptr<app::Node> node) {
  auto rows = co_await node->orders()->list_files();
  VELNAR_CO_TRY(rows);
  json out = json::array();
  for (const auto& row : *rows) {
    out.push_back(row);
  }
  co_return out;
}

Task<Result<json>> download_file(std::shared_ptr<app::Node> node, json req) {
  // The renter may be absent, and so may its download service; both cases end in the same NotReady
  // answer.
  auto downloads = node->renter ? node->renter->downloads() : nullptr;
  if (!downloads) {
    co_return fail(AppError::rule(ErrorCode::NotReady, "no download service"));
  }
  std::filesystem::path dest = req.at("dest_dir").get<std::string>();
  auto got = co_await downloads->download_own(req.at("order_id").get<std::uint64_t>(), std::move(dest));
  VELNAR_CO_TRY(got);
  co_return download::to_json(*got);
}

Task<Result<json>> shards(std::shared_ptr<app::Node> node) {
  auto rows = co_await storage::repo::list(node->db);
  VELNAR_CO_TRY(rows);
  json out = json::array();
  for (const auto& s : *rows) {
    // Each shard gets the same set of keys. A first period that is not set is written as null, so
    // callers need not test for a missing key.
    out.push_back({{"order_id", s.order_id},
                   {"slot", s.slot},
                   {"owner", s.owner},
                   {"root", chain::to_hex(s.root)},
                   {"size", s.size},
                   {"path", s.path},
                   {"state", storage::state_text(s.state)},
                   {"step", s.step},
                   {"checks", s.checks},
                   {"first_period", s.first_period ? json(*s.first_period) : json(nullptr)}});
  }
  co_return out;
}

Task<Result<json>> proofs_list(std::shared_ptr<app::Node> node) {
  auto rows = co_await proofs::repo::list(node->db, 1000);
  VELNAR_CO_TRY(rows);
  json out = json::array();
  for (const auto& p : *rows) {
    // The transaction hash and the error are optional in a proof row and become null when empty.
    out.push_back({{"owner", p.owner},
                   {"period", p.period},
                   {"step", p.step},
                   {"state", proofs::proof_state_text(p.state)},
                   {"slots", p.slots},
                   {"receipt_points", p.receipt_points},
                   {"tx_hash", p.tx_hash ? json(*p.tx_hash) : json(nullptr)},
                   {"error", p.error ? json(*p.error) : json(nullptr)}});
  }
  co_return out;
}

Task<Result<json>> receipt(std::shared_ptr<app::Node> node, json req) {
  std::optional<Host> host = co_await node->host();
  if (!host) {
    co_return fail(AppError::rule(ErrorCode::NotReady, "no hosting services"));
  }
  auto best = co_await offer_service(*host)->best_receipt(req.at("owner").get<std::string>(),
                                                          req.at("period").get<std::uint64_t>(),
                                                          req.at("step").get<std::uint64_t>());
  VELNAR_CO_TRY(best);
  // Finding no receipt is a successful answer with a null result, which lets a test poll until one
  // appears; errors are kept for a failed lookup.
  co_return best->has_value() ? json{{"points", (*best)->points}} : json(nullptr);
}

// The index's events named `name` (all when absent) of `party`, oldest first.
Task<Result<json>> events(std::shared_ptr<app::Node> node, json req) {
  // An absent field stays an empty optional, which is not the same as filtering by an empty
  // string.
  std::optional<std::string> name;
  if (req.contains("name")) {
    name = req["name"].get<std::string>();
  }
  std::optional<std::string> party;
  if (req.contains("party")) {
    party = req["party"].get<std::string>();
  }
  auto rows = co_await node->chain_sync->events(std::move(name), std::move(party), 0, 100);
  VELNAR_CO_TRY(rows);
  json out = json::array();
  for (const auto& e : *rows) {
    // The data column holds JSON as text; it is parsed so that the answer nests it as a value and
    // the caller need not decode a string twice.
    out.push_back({{"name", e.name},
                   {"order_id", e.order_id ? json(*e.order_id) : json(nullptr)},
                   {"provider", e.provider ? json(*e.provider) : json(nullptr)},
                   {"data", json::parse(e.data, nullptr, false)}});
  }
  co_return out;
}

Task<Result<json>> dispatch(std::shared_ptr<app::Node> node, json req) {
  // Copied out first, because the branches below move req away and the name is still needed for
  // the error at the end.
  const std::string cmd = req.at("cmd").get<std::string>();
  // The renter's check commands, as the interface calls them.
  using CheckCommand = Task<Result<json>> (*)(api::commands::CheckDeps, api::commands::Argument);
  // These three share one signature, so a table replaces a branch for each. It is searched first;
  // a name found here does not reach the comparisons below.
  const std::map<std::string, CheckCommand> checks{{"check_provider", &api::commands::check_provider},
                                                   {"claim_compensation", &api::commands::claim_compensation},
                                                   {"list_retrieval_challenges", &api::commands::list_retrieval_challenges}};
  if (auto it = checks.find(cmd); it != checks.end()) {
    api::commands::CheckDeps deps = api::commands::check_deps(*node);
    // A command that needs no argument may leave "arg" out and gets an empty object.
    api::commands::Argument arg = req.value("arg", json::object());
    Task<Result<json>> checking = it->second(std::move(deps), std::move(arg));
    co_return co_await std::move(checking);
  }
  if (cmd == "events") {
    co_return co_await events(node, std::move(req));
  }
  if (cmd == "status") {
    co_return co_await status(node);
  }
  if (cmd == "import_wallet") {
    co_return co_await import_wallet(node, std::move(req));
  }
  if (cmd == "unlock") {
    co_return co_await unlock(node, std::move(req));
  }
  if (cmd == "hosting") {
    co_return co_await hosting(node, std::move(req));
  }
  if (cmd == "post_offer") {
    co_return co_await post_offer(node, std::move(req));
  }
  if (cmd == "start_upload") {
    co_return co_await start_upload(node, std::move(req));
  }
  if (cmd == "retry_upload") {
    // The id arrives as text and is checked before the orders service is asked to do anything.
    auto id = orders::upload_id(req.at("upload_id").get<std::string>());
    VELNAR_CO_TRY(id);
    auto retried = co_await node->orders()->retry_upload(*id);
    VELNAR_CO_TRY(retried);
    json out = *retried;
    co_return out;
  }
  if (cmd == "pending") {
    co_return co_await pending(node);
  }
  if (cmd == "progress") {
    co_return co_await progress(node);
  }
  if (cmd == "files") {
    co_return co_await files(node);
  }
  if (cmd == "download") {
    co_return co_await download_file(node, std::move(req));
  }
  if (cmd == "shards") {
    co_return co_await shards(node);
  }
  if (cmd == "proofs") {
    co_return co_await proofs_list(node);
  }
  if (cmd == "receipt") {
    co_return co_await receipt(node, std::move(req));
  }
  // Reached only when no command matched, since each branch above returns.
  co_return fail(AppError::invalid("unknown command " + cmd));
}

// One request: parsed, run, answered. Exceptions (a missing field) become errors.
Task<void> handle(std::shared_ptr<app::Node> node, std::string line) {
  auto parsed = core::parse_json_nlohmann(line);
  // A parse error is folded into a discarded value, so one test covers both broken text and valid
  // JSON that is not an object, such as a bare number.
  json req = parsed ? std::move(*parsed) : json(json::value_t::discarded);
  if (req.is_discarded() || !req.is_object()) {
    answer({{"id", nullptr}, {"ok", false}, {"error", "not a JSON object"}});
    co_return;
  }
  // Read before req is moved into dispatch. The value is echoed whatever its JSON type, because
  // answers can come out of order and the caller matches them by it.
  const json id = req.value("id", json(nullptr));
  // Three outcomes to tell apart: still empty after the try means dispatch threw, a held error
  // means the command failed, a held value means it succeeded.
  std::optional<Result<json>> out;
  std::string thrown;
  try {
    out.emplace(co_await dispatch(node, std::move(req)));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (!out) {
    answer({{"id", id}, {"ok", false}, {"error", "bad request: " + thrown}});
  } else if (!*out) {
    answer({{"id", id}, {"ok", false}, {"error", out->error().display()}});
  } else {
    answer({{"id", id}, {"ok", true}, {"result", **out}});
  }
}

// State shared by start, stop and the handlers in main. The reader thread reaches it only through
// work posted to the context, so the plain fields need no lock.
struct Run {
  std::shared_ptr<app::Node> node;
  std::shared_ptr<ChainClock> clock = std::make_shared<ChainClock>();
  runtime::CancelToken clock_token;
  // The process exit code; start sets it to 1 when it gives up, and main reads it after the
  // context has run dry.
  int status = 0;
  bool stopping = false;
};

// Failures are reported on standard error and through run->status, not thrown; the completion
// handler in main sees the status and begins the shutdown. Standard output stays reserved for JSON
// lines.
Task<void> start(std::filesystem::path data_dir, std::shared_ptr<Run> run) {
  auto loaded = config::Config::load(data_dir);
  if (!loaded) {
    std::cerr << "config: " << loaded.error().display() << "\n";
    run->status = 1;
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto rpc_chain = chain::Chain::connect(loaded->chain, executor);
  if (!rpc_chain) {
    std::cerr << "chain: " << rpc_chain.error().display() << "\n";
    run->status = 1;
    co_return;
  }
  // The clock is set before the node reads it, then follows every new block.
  const std::shared_ptr<chain::RpcTransport> rpc = rpc_chain->rpc().transport();
  Result<std::uint64_t> first = co_await latest_time(rpc, run->clock_token);
  if (!first) {
    std::cerr << "chain: " << first.error().display() << "\n";
    run->status = 1;
    co_return;
  }
  // Set without comparing, since the clock still reads 0; from here on follow_chain moves it
  // forward.
  run->clock->set(*first);
  // Keeps running until clock_token is cancelled. While it polls, the context has work, so each
  // way out after this point must cancel the token.
  boost::asio::co_spawn(executor, follow_chain(rpc, run->clock, run->clock_token), boost::asio::detached);

  app::NodeOptions options;
  options.bind_ip = "127.0.0.1";
  options.clock = run->clock;
  // A light scrypt cost makes importing and unlocking quick, which suits test wallets and not ones
  // that hold real value.
  options.wallet.scrypt = wallet::keystore::ScryptParams{1024, 8, 1};
  options.relay_list.download_timeout = std::chrono::seconds(5);
  options.receipt_wait = chain::ReceiptWait{2000, std::chrono::milliseconds(20)};
  // The configuration is moved out here, so anything needed from it, like the chain settings
  // above, has to be read earlier.
  Task<Result<std::shared_ptr<app::Node>>> starting = app::Node::start(*std::move(loaded), std::move(options));
  auto started = co_await std::move(starting);
  if (!started) {
    std::cerr << "start: " << started.error().display() << "\n";
    run->status = 1;
    run->clock_token.cancel();
    co_return;
  }
  // Stored before the line below announces it, so a caller that waits for "started" finds its
  // first request accepted. Earlier requests are told that the node is not running.
  run->node = *started;
  answer({{"id", "started"}, {"ok", true}});
}

// Also runs after a failed start, when there is no node to close. The node shuts down before its
// network closes, and the clock stops last, so it still follows the chain during the shutdown.
Task<void> stop(std::shared_ptr<Run> run) {
  if (run->node) {
    co_await run->node->shutdown();
    co_await run->node->net->close();
  }
  run->clock_token.cancel();
}

}  // namespace

// Starts the node on an io_context that this thread runs, while a second thread reads requests.
// Exit codes: 0 after a normal stop, 1 when the start fails, 2 for wrong arguments.
int main(int argc, char** argv) {
  telemetry::init();
  if (argc < 2) {
    std::cerr << "usage: velnar-e2e-node DATA_DIR [--kill-at POINT]\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // The bound check makes a trailing --kill-at without a point fall through to the usage error.
    if (a == "--kill-at" && i + 1 < argc) {
      // The name is stored before the hook is installed and before the reader thread exists, so
      // kill_here can read it without a lock.
      kill_at = argv[++i];
      orders::set_point_hook(&kill_here);
    } else {
      std::cerr << "usage: velnar-e2e-node DATA_DIR [--kill-at POINT]\n";
      return 2;
    }
  }
  boost::asio::io_context context;
  // Keeps context.run() from returning while the node is idle; the end of stop releases it.
  auto work = boost::asio::make_work_guard(context);
  auto run = std::make_shared<Run>();
  // Both a failed start and the end of input lead here, possibly one after the other; the flag
  // lets just the first begin the shutdown. The captured locals stay valid because main does not
  // return before the context has finished.
  auto close_all = [&] {
    if (run->stopping) {
      return;
    }
    run->stopping = true;
    // The guard is released even if stop throws, or the process would hang in run().
    boost::asio::co_spawn(context, stop(run), [&](std::exception_ptr) { work.reset(); });
  };
  boost::asio::co_spawn(context, start(data_dir, run), [&](std::exception_ptr e) {
    if (e || run->status != 0) {
      // An exception leaves the status at 0, so it becomes 1; a code that start has already set is
      // kept.
      run->status = run->status == 0 ? 1 : run->status;
      close_all();
    }
  });
  // Requests are read on a thread of their own and run on the node's context.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Compared as text, not parsed: the same command with a space or an "id" goes to dispatch
      // and is answered as unknown.
      if (line == R"({"cmd":"shutdown"})") {
        break;
      }
      // The line is captured by copy because the loop overwrites it with the next request, perhaps
      // before this handler runs.
      boost::asio::post(context, [&, line] {
        // Checked on the context, where node and stopping change, and not on the reader thread.
        // The line has not been parsed yet, so a refusal carries a null id.
        if (run->node && !run->stopping) {
          boost::asio::co_spawn(context, handle(run->node, line), boost::asio::detached);
        } else {
          answer({{"id", nullptr}, {"ok", false}, {"error", "node not running"}});
        }
      });
    }
    // Reached at the end of input and after the shutdown line alike. It is posted so that
    // close_all touches the stopping flag on the context and not on this thread.
    boost::asio::post(context, close_all);
  });
  context.run();
  // Needed before _Exit, which is not guaranteed to write out buffered output.
  std::cout.flush();
  if (run->status != 0) {
    // After a failed start the reader may still be blocked on standard input, and joining it would
    // wait for the caller to close the pipe. _Exit ends the process without destroying the locals
    // that this thread still refers to.
    reader.detach();
    std::_Exit(run->status);
  }
  // With status 0 the shutdown came from the reader itself, after its loop had ended, so this join
  // does not wait for more input.
  reader.join();
  return 0;
}
