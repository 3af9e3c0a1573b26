#include "tools/relay/signal_hub.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/telemetry/log.hpp"
#include "signal/ids.hpp"
#include "signal/sign.hpp"

namespace velnar::tools::relay {

namespace asio = boost::asio;
namespace runtime = node::runtime;
namespace log = node::log;
using json = nlohmann::ordered_json;
using node::Task;

namespace {

constexpr std::string_view kTarget = "velnar_relay::signal";

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");  // a broken crypto library is a bug
  }
  return out;
}

enum class Role : std::uint8_t { Provider, Browser };

// A connection as the others see it: where messages for it queue up.
struct Conn {
  explicit Conn(runtime::CancelToken t) : token(std::move(t)) {}

  Role role = Role::Browser;
  std::string id;                                      // node id or session id, hex; set before registering
  std::deque<std::string> out;                         // guarded by State::mutex
  std::unordered_map<std::string, std::string> calls;  // browser: call id -> node id it offered to (State::mutex)
  runtime::Notify ready;
  const runtime::CancelToken token;
  std::atomic<std::uint16_t> close_code{0};

  // Ends the connection with `code` (the first code wins; 0 closes without one).
  void kick(std::uint16_t code) {
    std::uint16_t none = 0;
    close_code.compare_exchange_strong(none, code);
    token.cancel();
    ready.notify_one();
  }
};

// "role" from the query of `target`, empty when absent.
std::string role_of(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return {};
  }
  std::string_view query = target.substr(q + 1);
  std::string role;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("role=")) {
      role = std::string(pair.substr(5));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return role;
}

template <typename Id>
std::optional<Id> id_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return std::nullopt;
  }
  auto parsed = Id::parse(it->get<std::string>());
  if (!parsed) {
    return std::nullopt;
  }
  return *parsed;
}

std::string error_json(std::string_view code, std::string_view message, const json& call, const json& node = nullptr) {
  json j{{"t", "error"}};
  if (!node.is_null()) {
    j["node"] = node;
  }
  j["call"] = call;
  j["code"] = code;
  j["message"] = message;
  return j.dump();
}

}  // namespace

struct SignalHub::State {
  explicit State(SignalHubOptions o) : options(o) {}
  const SignalHubOptions options;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Conn>> providers;  // by node id
  std::unordered_map<std::string, std::shared_ptr<Conn>> browsers;   // by session id
  SignalHubStats stats;

  // Queues `text` for `to`; under `mutex`. False when its queue is full.
  bool push_locked(Conn& to, std::string text) {
    if (to.out.size() >= options.queue_messages) {
      ++stats.dropped_full;
      return false;
    }
    const bool was_empty = to.out.empty();
    to.out.push_back(std::move(text));
    if (was_empty) {
      to.ready.notify_one();
    }
    return true;
  }
  void push(Conn& to, std::string text) {
    std::lock_guard lock(mutex);
    push_locked(to, std::move(text));
  }
};

namespace {

using State = SignalHub::State;

struct Helpers {
  std::atomic<int> running{0};
  runtime::EventCount ended;
};

struct Running {
  explicit Running(Helpers& h) : helpers(h) { helpers.running.fetch_add(1); }
  ~Running() {
    helpers.running.fetch_sub(1);
    helpers.ended.notify_all();
  }
  Helpers& helpers;
};

// The connection's only writer: its queue, then, once its token fires, the close.
Task<void> run_writer(std::shared_ptr<State> st, std::shared_ptr<Conn> c, std::shared_ptr<SignalSocket> socket,
                      std::shared_ptr<Helpers> helpers) {
  Running running(*helpers);
  for (;;) {
    std::optional<std::string> text;
    {
      std::lock_guard lock(st->mutex);
      if (!c->out.empty()) {
        text = std::move(c->out.front());
        c->out.pop_front();
      }
    }
    if (text) {
      const bool ok = co_await socket->write(std::move(*text));
      if (!ok) {
        c->kick(0);
        break;
      }
      continue;
    }
    if (c->token.is_cancelled()) {
      break;
    }
    co_await c->ready.notified();
  }
  const std::uint16_t code = c->close_code.load();
  if (code != 0) {
    co_await socket->close(code);
  } else {
    socket->abort();
  }
}

Task<void> abort_on_cancel(std::shared_ptr<Conn> c, std::shared_ptr<SignalSocket> socket,
                           std::shared_ptr<Helpers> helpers) {
  Running running(*helpers);
  co_await c->token.cancelled();
  c->ready.notify_one();
  if (c->close_code.load() == 0) {
    socket->abort();
  }
}

// The hello limit: a connection that has not registered in time is closed.
Task<void> hello_limit(std::shared_ptr<State> st, std::shared_ptr<Conn> c, std::shared_ptr<bool> registered,
                       std::shared_ptr<Helpers> helpers) {
  Running running(*helpers);
  const bool slept = co_await runtime::sleep_or_cancel(st->options.hello_timeout, c->token);
  if (slept && !*registered) {
    st->push(*c, error_json("timeout", "No hello in time.", nullptr));
    c->kick(kSignalClosePolicy);
  }
}

void spawn(const node::runtime::Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& what) {
        log::error(kTarget, "tác vụ bắt tay lỗi ngoài dự kiến", {{"error", what.what()}});
      }
    }
  });
}

// Challenge, hello, registration. False when refused (the connection is kicked).
Task<bool> provider_hello(std::shared_ptr<State> st, std::shared_ptr<Conn> c, std::shared_ptr<SignalSocket> socket) {
  const velnar::signal::Nonce nonce(random_bytes<32>());
  st->push(*c, json{{"t", "challenge"}, {"nonce", nonce.hex()}}.dump());
  auto text = co_await socket->read();
  if (!text) {
    co_return false;
  }
  const json j = json::parse(*text, nullptr, false);
  std::optional<velnar::signal::NodeId> node;
  std::optional<velnar::signal::Sig> sig;
  if (j.is_object() && j.value("t", json()) == "hello") {
    node = id_field<velnar::signal::NodeId>(j, "node_id");
    sig = id_field<velnar::signal::Sig>(j, "sig");
  }
  if (!node || !sig || !velnar::signal::verify_hello(*node, nonce, *sig)) {
    {
      std::lock_guard lock(st->mutex);
      ++st->stats.refused_hellos;
      st->push_locked(*c, error_json("bad_request", "The hello does not verify.", nullptr));
    }
    log::debug(kTarget, "từ chối lời chào của máy chủ WebRTC");
    c->kick(kSignalClosePolicy);
    co_return false;
  }
  c->id = node->hex();
  std::shared_ptr<Conn> older;
  {
    std::lock_guard lock(st->mutex);
    if (c->token.is_cancelled()) {
      co_return false;
    }
    auto& slot = st->providers[c->id];
    older = std::move(slot);
    slot = c;
    ++st->stats.hellos;
    if (older) {
      ++st->stats.replaced;
    }
    st->push_locked(*c, R"({"t":"ready"})");
  }
  if (older) {
    older->kick(kSignalCloseReplaced);
  }
  co_return true;
}

// A provider's answer, candidate or error, to the browser session it names,
// when that browser offered this call to this provider.
void from_provider(State& st, const Conn& c, const std::string& text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    return;
  }
  const std::string t = j.value("t", std::string());
  auto to = id_field<velnar::signal::SessionId>(j, "to");
  auto call = id_field<velnar::signal::CallId>(j, "call");
  if (!to || !call || (t != "answer" && t != "candidate" && t != "error")) {
    return;
  }
  json out{{"t", t}, {"node", c.id}, {"call", call->hex()}};
  if (t == "answer") {
    if (!j.contains("sdp") || !j["sdp"].is_string() || !j.contains("sig") || !j["sig"].is_string()) {
      return;
    }
    out["sdp"] = j["sdp"];
    out["sig"] = j["sig"];
  } else if (t == "candidate") {
    out["candidate"] = j.contains("candidate") ? j["candidate"] : json(nullptr);
  } else {
    out["code"] = j.value("code", std::string("internal"));
    out["message"] = j.value("message", std::string());
  }
  std::lock_guard lock(st.mutex);
  auto it = st.browsers.find(to->hex());
  if (it == st.browsers.end()) {
    return;
  }
  auto offered = it->second->calls.find(call->hex());
  if (offered == it->second->calls.end() || offered->second != c.id) {
    return;
  }
  st.push_locked(*it->second, out.dump());
}

// A browser's offer or candidate, to the host it names.
void from_browser(State& st, Conn& c, const std::string& text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    st.push(c, error_json("bad_request", "A message must be a JSON object.", nullptr));
    return;
  }
  const std::string t = j.value("t", std::string());
  auto node = id_field<velnar::signal::NodeId>(j, "node");
  auto call = id_field<velnar::signal::CallId>(j, "call");
  const json call_json = call ? json(call->hex()) : json(nullptr);
  if ((t != "offer" && t != "candidate") || !node || !call) {
    st.push(c, error_json("bad_request", "Expected an offer or a candidate naming a node id and a call id.",
                          call_json));
    return;
  }
  json out{{"t", t}, {"from", c.id}, {"call", call->hex()}};
  if (t == "offer") {
    if (!j.contains("sdp") || !j["sdp"].is_string()) {
      st.push(c, error_json("bad_request", "An offer needs its sdp text.", call_json, node->hex()));
      return;
    }
    out["sdp"] = j["sdp"];
  } else {
    out["candidate"] = j.contains("candidate") ? j["candidate"] : json(nullptr);
  }
  std::lock_guard lock(st.mutex);
  auto it = st.providers.find(node->hex());
  if (it == st.providers.end()) {
    ++st.stats.not_found;
    st.push_locked(c, error_json("not_found", "No host with this node id is connected.", call_json, node->hex()));
    return;
  }
  if (t == "offer") {
    c.calls[call->hex()] = node->hex();
  }
  st.push_locked(*it->second, out.dump());
}

void unregister(State& st, const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(st.mutex);
  auto& table = c->role == Role::Provider ? st.providers : st.browsers;
  auto it = table.find(c->id);
  if (!c->id.empty() && it != table.end() && it->second == c) {
    table.erase(it);
  }
  // What is queued (an error before a close) is still written by the writer.
}

}  // namespace

SignalHub::SignalHub(SignalHubOptions options) : state_(std::make_shared<State>(options)) {}
SignalHub::~SignalHub() = default;

const SignalHubOptions& SignalHub::options() const { return state_->options; }

Task<void> SignalHub::serve(std::shared_ptr<SignalSocket> socket, std::string target, runtime::CancelToken token) {
  auto st = state_;
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(token.child());
  auto helpers = std::make_shared<Helpers>();
  const std::string role = role_of(target);
  spawn(ex, run_writer(st, c, socket, helpers));
  spawn(ex, abort_on_cancel(c, socket, helpers));
  if (role == "provider") {
    c->role = Role::Provider;
    auto registered = std::make_shared<bool>(false);
    spawn(ex, hello_limit(st, c, registered, helpers));
    *registered = co_await provider_hello(st, c, socket);
    if (*registered) {
      log::debug(kTarget, "máy chủ WebRTC đã đăng ký", {{"node", c->id}});
      for (;;) {
        auto text = co_await socket->read();
        if (!text) {
          break;
        }
        from_provider(*st, *c, *text);
      }
    }
  } else if (role == "browser") {
    c->role = Role::Browser;
    c->id = velnar::signal::SessionId(random_bytes<16>()).hex();
    {
      std::lock_guard lock(st->mutex);
      st->browsers[c->id] = c;
      st->push_locked(*c, json{{"t", "session"}, {"session", c->id}}.dump());
    }
    for (;;) {
      auto text = co_await socket->read();
      if (!text) {
        break;
      }
      from_browser(*st, *c, *text);
    }
  } else {
    st->push(*c, error_json("bad_request", "The query must name role=provider or role=browser.", nullptr));
    c->kick(kSignalClosePolicy);
  }
  unregister(*st, c);
  c->kick(c->close_code.load());
  for (;;) {
    const auto epoch = helpers->ended.epoch();
    if (helpers->running.load() == 0) {
      break;
    }
    co_await helpers->ended.wait_past(epoch);
  }
}

std::size_t SignalHub::providers() const {
  std::lock_guard lock(state_->mutex);
  return state_->providers.size();
}

std::size_t SignalHub::browsers() const {
  std::lock_guard lock(state_->mutex);
  return state_->browsers.size();
}

bool SignalHub::has_provider(std::string_view node_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->providers.contains(std::string(node_id));
}

SignalHubStats SignalHub::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

}  // namespace velnar::tools::relay
