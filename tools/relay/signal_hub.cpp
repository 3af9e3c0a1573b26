#include "tools/relay/signal_hub.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/telemetry/log.hpp"
#include "core/json_reader.hpp"
#include "signal/ids.hpp"
#include "signal/messages.hpp"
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

constexpr std::string_view kQueueShare =
    "Too many messages of this browser session wait for this host; try again later.";
constexpr std::string_view kTooManyOffers = "Too many calls from this address wait for this host; try again later.";
constexpr std::string_view kTooManyConnections = "Too many connections; try again later.";
constexpr std::string_view kTooManyHosts = "Too many hosts from this address; try again later.";

using Clock = std::chrono::steady_clock;

// A message waiting for a connection. For a host, `from` and `call` name the
// browser session and the call it came from; both are empty for the hub's own.
struct Queued {
  std::string text;
  std::string from;
  std::string call;
};

// A connection as the others see it: where messages for it queue up.
struct Conn {
  explicit Conn(runtime::CancelToken t) : token(std::move(t)) {}

  Role role = Role::Browser;
  std::string id;       // node id or session id, hex; set before registering
  std::string address;  // the peer's address group; set before admission
  bool admitted = false;                               // counted in State's limits (State::mutex)
  bool registered = false;                             // a provider past its hello (State::mutex)
  bool group_counted = false;                          // in State::providers_by_group (State::mutex)
  Clock::time_point last_active{};                     // a host's last message either way (State::mutex)
  std::deque<Queued> out;                              // guarded by State::mutex
  std::unordered_map<std::string, std::size_t> queued_from;  // host: entries of `out` by session (State::mutex)
  std::unordered_map<std::string, std::string> calls;  // browser: call id -> node id it offered to (State::mutex)
  std::deque<std::string> call_order;                  // the keys of `calls`, oldest first (State::mutex)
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

// A message: one JSON object, read strictly (a repeated key, trailing text or
// too deep a nesting is refused). None for anything else.
std::optional<core::JsonValue> parse_object(std::string_view text) {
  core::JsonResult<core::JsonValue> parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// A member that is a string; none when absent or of another type.
std::optional<std::string> text_field(const core::JsonValue& j, std::string_view key) {
  const core::JsonValue* v = j.find(key);
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  return v->text();
}

template <typename Id>
std::optional<Id> id_field(const core::JsonValue& j, std::string_view key) {
  std::optional<std::string> text = text_field(j, key);
  if (!text) {
    return std::nullopt;
  }
  auto parsed = Id::parse(*text);
  if (!parsed) {
    return std::nullopt;
  }
  return *parsed;
}

// A candidate as forwarded: its JSON value as sent, null when absent; none
// when it cannot be carried (a number beyond what a double holds).
std::optional<json> candidate_of(const core::JsonValue& j) {
  const core::JsonValue* v = j.find("candidate");
  if (v == nullptr) {
    return json(nullptr);
  }
  json out = json::parse(velnar::signal::compact_json(*v), nullptr, false);
  if (out.is_discarded()) {
    return std::nullopt;
  }
  return out;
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
  std::list<std::shared_ptr<Conn>> admitted;                         // every admitted connection, oldest first
  std::unordered_map<std::string, std::size_t> per_address;          // admitted connections by address group
  std::unordered_map<std::string, std::size_t> providers_by_group;   // registered hosts by address group
  std::size_t provider_connections = 0;                              // admitted in the provider role
  // Offer times by address group and host, oldest first, within offer_window.
  std::unordered_map<std::string, std::deque<Clock::time_point>> recent_offers;
  std::size_t offers_swept = 0;  // recent_offers' size after its last sweep
  std::size_t call_count = 0;    // over every browser's `calls`
  SignalHubStats stats;

  // Whether `a` may be closed to make room: any connection but a registered
  // host that has had traffic within provider_idle. Under `mutex`.
  bool evictable_locked(const Conn& a, Clock::time_point now) const {
    return !a.registered || now - a.last_active >= options.provider_idle;
  }
  void evict_locked(std::shared_ptr<Conn> evicted) {  // by value: it may be an entry of `admitted`
    release_locked(*evicted);
    push_locked(*evicted, error_json("internal", kTooManyConnections, nullptr));
    evicted->kick(kSignalCloseTryLater);
    ++stats.evicted;
  }
  // Counts `c` (its role set) in the limits. A host beyond the hosts' share
  // closes the host idle the longest, when one has been idle for provider_idle.
  // At the total limit it closes the oldest evictable connection of the
  // address group that holds the most of those, when that is more than `c`'s
  // own group holds. False when `c` is refused. Under `mutex`.
  bool admit_locked(const std::shared_ptr<Conn>& c) {
    const Clock::time_point now = Clock::now();
    auto own = per_address.find(c->address);
    const std::size_t mine = own == per_address.end() ? 0 : own->second;
    if (mine >= options.connections_per_address) {
      return false;
    }
    const std::size_t host_places =
        options.max_connections > options.browser_reserve ? options.max_connections - options.browser_reserve : 1;
    if (c->role == Role::Provider && provider_connections >= host_places) {
      std::shared_ptr<Conn> idlest;
      for (const auto& a : admitted) {
        if (a->role == Role::Provider && a->registered && evictable_locked(*a, now) &&
            (!idlest || a->last_active < idlest->last_active)) {
          idlest = a;
        }
      }
      if (!idlest) {
        return false;
      }
      evict_locked(idlest);
    }
    if (admitted.size() >= options.max_connections) {
      std::unordered_map<std::string_view, std::size_t> evictable;
      std::size_t most = 0;
      for (const auto& a : admitted) {
        if (evictable_locked(*a, now)) {
          most = std::max(most, ++evictable[a->address]);
        }
      }
      if (most <= mine) {
        return false;
      }
      auto oldest = std::find_if(admitted.begin(), admitted.end(), [&](const auto& a) {
        return evictable_locked(*a, now) && evictable[a->address] == most;
      });
      evict_locked(*oldest);
    }
    c->admitted = true;
    admitted.push_back(c);
    ++per_address[c->address];
    if (c->role == Role::Provider) {
      ++provider_connections;
    }
    return true;
  }
  // Takes a registered host out of its group's count; under `mutex`.
  void uncount_host_locked(Conn& c) {
    if (!c.group_counted) {
      return;
    }
    c.group_counted = false;
    auto at = providers_by_group.find(c.address);
    if (at != providers_by_group.end() && --at->second == 0) {
      providers_by_group.erase(at);
    }
  }
  // Whether an offer from address group `group` to host `node` is within
  // offers_per_address, counting it when it is; under `mutex`.
  bool take_offer_locked(const std::string& group, const std::string& node) {
    const Clock::time_point now = Clock::now();
    auto recent = [&](std::deque<Clock::time_point>& times) {
      while (!times.empty() && now - times.front() >= options.offer_window) {
        times.pop_front();
      }
    };
    std::deque<Clock::time_point>& times = recent_offers[group + " " + node];
    recent(times);
    if (times.size() >= options.offers_per_address) {
      ++stats.refused_offers;
      return false;
    }
    times.push_back(now);
    // Forget the pairs with nothing recent now and then: the table stays
    // about as large as the pairs of the last window.
    if (recent_offers.size() > 2 * offers_swept + 64) {
      for (auto it = recent_offers.begin(); it != recent_offers.end();) {
        recent(it->second);
        it = it->second.empty() ? recent_offers.erase(it) : std::next(it);
      }
      offers_swept = recent_offers.size();
    }
    return true;
  }
  // Takes `c` out of the limits; under `mutex`.
  void release_locked(Conn& c) {
    uncount_host_locked(c);
    if (!c.admitted) {
      return;
    }
    c.admitted = false;
    admitted.remove_if([&](const auto& a) { return a.get() == &c; });
    auto at = per_address.find(c.address);
    if (at != per_address.end() && --at->second == 0) {
      per_address.erase(at);
    }
    if (c.role == Role::Provider) {
      --provider_connections;
    }
    call_count -= c.calls.size();
    c.calls.clear();
    c.call_order.clear();
  }
  // Remembers that `c` offered `call` to `node`, forgetting its oldest call
  // beyond the limit; under `mutex`.
  void remember_call_locked(Conn& c, const std::string& call, const std::string& node) {
    auto [it, added] = c.calls.insert_or_assign(call, node);
    if (!added) {
      return;
    }
    c.call_order.push_back(call);
    ++call_count;
    while (c.call_order.size() > options.calls_per_session) {
      c.calls.erase(c.call_order.front());
      c.call_order.pop_front();
      --call_count;
    }
  }

  // Queues `text` for `to`; under `mutex`. False when its queue is full.
  bool push_locked(Conn& to, std::string text) {
    if (to.out.size() >= options.queue_messages) {
      ++stats.dropped_full;
      return false;
    }
    enqueue_locked(to, Queued{std::move(text), {}, {}});
    return true;
  }
  // Queues browser `from`'s `text` about `call` for host `to` within the
  // session's share of that host's queue; under `mutex`. False when dropped.
  bool push_from_browser_locked(Conn& to, const Conn& from, const std::string& call, std::string text) {
    auto own = to.queued_from.find(from.id);
    const std::size_t mine = own == to.queued_from.end() ? 0 : own->second;
    if (mine >= options.queue_per_session) {
      ++stats.dropped_share;
      return false;
    }
    if (to.out.size() >= options.queue_messages && !displace_locked(to, mine)) {
      ++stats.dropped_full;
      return false;
    }
    ++to.queued_from[from.id];
    enqueue_locked(to, Queued{std::move(text), from.id, call});
    return true;
  }
  // Makes room in host `to`'s full queue for a session holding `mine` entries
  // of it: takes out the newest entry of the session holding the most, when
  // that is more than one above `mine`, and tells that session. Under `mutex`.
  bool displace_locked(Conn& to, std::size_t mine) {
    auto most = std::max_element(to.queued_from.begin(), to.queued_from.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == to.queued_from.end() || most->second <= mine + 1) {
      return false;
    }
    const std::string session = most->first;
    auto newest = std::find_if(to.out.rbegin(), to.out.rend(), [&](const Queued& q) { return q.from == session; });
    if (newest == to.out.rend()) {
      return false;  // the counts follow the queue; not reached
    }
    const std::string call = std::move(newest->call);
    to.out.erase(std::next(newest).base());
    dequeued_locked(to, session);
    ++stats.displaced;
    auto browser = browsers.find(session);
    if (browser != browsers.end()) {
      push_locked(*browser->second, error_json("internal", kQueueShare, call, to.id));
    }
    return true;
  }
  // Takes a dequeued entry of session `from` off host `to`'s counts; under `mutex`.
  void dequeued_locked(Conn& to, const std::string& from) {
    if (from.empty()) {
      return;
    }
    auto at = to.queued_from.find(from);
    if (at != to.queued_from.end() && --at->second == 0) {
      to.queued_from.erase(at);
    }
  }
  void enqueue_locked(Conn& to, Queued q) {
    const bool was_empty = to.out.empty();
    to.out.push_back(std::move(q));
    if (was_empty) {
      to.ready.notify_one();
    }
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
        Queued front = std::move(c->out.front());
        c->out.pop_front();
        st->dequeued_locked(*c, front.from);
        text = std::move(front.text);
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
  const std::optional<core::JsonValue> j = parse_object(*text);
  std::optional<velnar::signal::NodeId> node;
  std::optional<velnar::signal::Sig> sig;
  if (j && text_field(*j, "t") == "hello") {
    node = id_field<velnar::signal::NodeId>(*j, "node_id");
    sig = id_field<velnar::signal::Sig>(*j, "sig");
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
    // A hello that replaces a host of the same group adds none to it.
    auto held = st->providers.find(c->id);
    const bool same_group = held != st->providers.end() && held->second->address == c->address;
    auto group = st->providers_by_group.find(c->address);
    const std::size_t in_group = group == st->providers_by_group.end() ? 0 : group->second;
    if (!same_group && in_group >= st->options.providers_per_address) {
      ++st->stats.refused_connections;
      st->push_locked(*c, error_json("internal", kTooManyHosts, nullptr));
      c->kick(kSignalCloseTryLater);
      co_return false;
    }
    auto& slot = st->providers[c->id];
    older = std::move(slot);
    slot = c;
    if (older) {
      st->uncount_host_locked(*older);
    }
    ++st->providers_by_group[c->address];
    c->group_counted = true;
    c->registered = true;
    c->last_active = Clock::now();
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
void bad_message(State& st) {
  std::lock_guard lock(st.mutex);
  ++st.stats.bad_messages;
}

void from_provider(State& st, Conn& c, const std::string& text) {
  const std::optional<core::JsonValue> j = parse_object(text);
  const std::optional<std::string> t = j ? text_field(*j, "t") : std::nullopt;
  auto to = j ? id_field<velnar::signal::SessionId>(*j, "to") : std::nullopt;
  auto call = j ? id_field<velnar::signal::CallId>(*j, "call") : std::nullopt;
  if (!t || !to || !call || (*t != "answer" && *t != "candidate" && *t != "error")) {
    bad_message(st);
    return;
  }
  json out{{"t", *t}, {"node", c.id}, {"call", call->hex()}};
  if (*t == "answer") {
    std::optional<std::string> sdp = text_field(*j, "sdp");
    std::optional<std::string> sig = text_field(*j, "sig");
    if (!sdp || !sig) {
      bad_message(st);
      return;
    }
    out["sdp"] = std::move(*sdp);
    out["sig"] = std::move(*sig);
  } else if (*t == "candidate") {
    std::optional<json> candidate = candidate_of(*j);
    if (!candidate) {
      bad_message(st);
      return;
    }
    out["candidate"] = std::move(*candidate);
  } else {
    // Absent members take their defaults; present ones must be strings.
    const bool has_code = j->find("code") != nullptr;
    const bool has_message = j->find("message") != nullptr;
    std::optional<std::string> code = has_code ? text_field(*j, "code") : std::string("internal");
    std::optional<std::string> message = has_message ? text_field(*j, "message") : std::string();
    if (!code || !message) {
      bad_message(st);
      return;
    }
    out["code"] = std::move(*code);
    out["message"] = std::move(*message);
  }
  std::lock_guard lock(st.mutex);
  c.last_active = Clock::now();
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
  const std::optional<core::JsonValue> j = parse_object(text);
  if (!j) {
    bad_message(st);
    st.push(c, error_json("bad_request", "A message must be a JSON object.", nullptr));
    return;
  }
  const std::optional<std::string> t = text_field(*j, "t");
  auto node = id_field<velnar::signal::NodeId>(*j, "node");
  auto call = id_field<velnar::signal::CallId>(*j, "call");
  const json call_json = call ? json(call->hex()) : json(nullptr);
  if (!t || (*t != "offer" && *t != "candidate") || !node || !call) {
    bad_message(st);
    st.push(c, error_json("bad_request", "Expected an offer or a candidate naming a node id and a call id.",
                          call_json));
    return;
  }
  json out{{"t", *t}, {"from", c.id}, {"call", call->hex()}};
  if (*t == "offer") {
    std::optional<std::string> sdp = text_field(*j, "sdp");
    if (!sdp) {
      bad_message(st);
      st.push(c, error_json("bad_request", "An offer needs its sdp text.", call_json, node->hex()));
      return;
    }
    out["sdp"] = std::move(*sdp);
  } else {
    std::optional<json> candidate = candidate_of(*j);
    if (!candidate) {
      bad_message(st);
      st.push(c, error_json("bad_request", "The candidate cannot be carried.", call_json, node->hex()));
      return;
    }
    out["candidate"] = std::move(*candidate);
  }
  std::lock_guard lock(st.mutex);
  auto it = st.providers.find(node->hex());
  if (it == st.providers.end()) {
    ++st.stats.not_found;
    st.push_locked(c, error_json("not_found", "No host with this node id is connected.", call_json, node->hex()));
    return;
  }
  if (*t == "offer") {
    if (!st.take_offer_locked(c.address, node->hex())) {
      st.push_locked(c, error_json("internal", kTooManyOffers, call_json, node->hex()));
      return;
    }
    st.remember_call_locked(c, call->hex(), node->hex());
  }
  it->second->last_active = Clock::now();
  if (!st.push_from_browser_locked(*it->second, c, call->hex(), out.dump())) {
    st.push_locked(c, error_json("internal", kQueueShare, call_json, node->hex()));
  }
}

void unregister(State& st, const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(st.mutex);
  st.release_locked(*c);
  auto& table = c->role == Role::Provider ? st.providers : st.browsers;
  auto it = table.find(c->id);
  if (!c->id.empty() && it != table.end() && it->second == c) {
    table.erase(it);
  }
  // What is queued (an error before a close) is still written by the writer.
}

// Handles one message; a fault in handling it drops the message, never the
// connection's clean-up.
template <typename Handle>
void handle_guarded(State& st, Handle handle) {
  try {
    handle();
  } catch (const std::exception& e) {
    log::error(kTarget, "tin báo hiệu gây lỗi ngoài dự kiến", {{"error", std::string_view(e.what())}});
    bad_message(st);
  }
}

// Admits `c` or refuses it with an error and a close (1013).
bool admit(State& st, const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(st.mutex);
  if (st.admit_locked(c)) {
    return true;
  }
  ++st.stats.refused_connections;
  st.push_locked(*c, error_json("internal", kTooManyConnections, nullptr));
  c->kick(kSignalCloseTryLater);
  return false;
}

}  // namespace

std::string address_group(std::string_view address) {
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(address), ec);
  if (ec) {
    return std::string(address);
  }
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    return a.to_string();
  }
  asio::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

SignalHub::SignalHub(SignalHubOptions options) : state_(std::make_shared<State>(options)) {}
SignalHub::~SignalHub() = default;

const SignalHubOptions& SignalHub::options() const { return state_->options; }

Task<void> SignalHub::serve(std::shared_ptr<SignalSocket> socket, std::string target, std::string address,
                            runtime::CancelToken token) {
  auto st = state_;
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(token.child());
  c->address = address_group(address);
  auto helpers = std::make_shared<Helpers>();
  const std::string role = role_of(target);
  c->role = role == "provider" ? Role::Provider : Role::Browser;
  spawn(ex, run_writer(st, c, socket, helpers));
  spawn(ex, abort_on_cancel(c, socket, helpers));
  if (!admit(*st, c)) {
    // Refused: the writer sends the error and the close.
  } else if (role == "provider") {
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
        handle_guarded(*st, [&] { from_provider(*st, *c, *text); });
      }
    }
  } else if (role == "browser") {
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
      handle_guarded(*st, [&] { from_browser(*st, *c, *text); });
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

std::size_t SignalHub::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->admitted.size();
}

std::size_t SignalHub::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->call_count;
}

SignalHubStats SignalHub::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

}  // namespace velnar::tools::relay
