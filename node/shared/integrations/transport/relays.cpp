/*
 * Keeps the node's list of relay servers current by downloading a JSON document, checking it,
 * storing a copy in the key-value table and publishing it to readers. refresh() runs fetch,
 * Relays::parse, remember and the watch cell in that order, and a failure on the way leaves the
 * published list as it was. load() tries refresh() once and otherwise puts the stored copy through
 * the same parse. run_refresh() then repeats refresh() on a timer. Copies of a RelayList share one
 * State, in which only the sender's value changes.
 */
#include "node/shared/integrations/transport/relays.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/db/kv.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/http/http_client.hpp"
#include "node/shared/http/url.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport {

namespace asio = boost::asio;

namespace {

// The relay list's events carry the module path of the relay list.
constexpr std::string_view kTarget = "velnar_node::shared::integrations::transport::relays";
// Indexed by the numeric value of TurnAuth for writing and for reading, so the order has to match
// the enum: Static is 0, Wallet is 1. A new enumerator needs its name here at the same position.
constexpr std::array<std::string_view, 2> kTurnAuth = {"static", "wallet"};

// The text before the first ':', when a ':' is followed by at least one character.
std::optional<std::string_view> scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  // "http:" gives none, because nothing follows the colon; "stun:host" gives "stun".
  if (colon == std::string_view::npos || colon + 1 >= url.size()) {
    return std::nullopt;
  }
  return url.substr(0, colon);
}

bool scheme_is(std::string_view url, std::initializer_list<std::string_view> allowed) {
  const auto scheme = scheme_of(url);
  return scheme && std::find(allowed.begin(), allowed.end(), *scheme) != allowed.end();
}

// The reason a relay fails its checks, none when it passes.
std::optional<std::string> relay_fault(const Relay& relay) {
  if (!scheme_is(relay.iroh_relay, {"http", "https"})) {
    return "iroh_relay " + relay.iroh_relay + " is not an http(s) URL";
  }
  // This address gets a full parse because relay_urls() rebuilds it from the parsed parts; the
  // signal and ICE addresses are checked by scheme alone.
  if (auto url = http::parse_url(relay.iroh_relay); !url) {
    return "iroh_relay " + relay.iroh_relay + ": " + url.error().text();
  }
  if (!scheme_is(relay.signal, {"ws", "wss"})) {
    return "signal " + relay.signal + " is not a ws(s) URL";
  }
  // A relay with no ICE servers passes, but an entry that is present needs at least one URL.
  for (const IceServer& ice : relay.ice_servers) {
    if (ice.urls.empty()) {
      return std::string("an ICE server has no URL");
    }
    for (const std::string& u : ice.urls) {
      if (!scheme_is(u, {"stun", "turn", "turns"})) {
        return "ICE server URL " + u + " is not stun/turn/turns";
      }
    }
  }
  return std::nullopt;
}

// Rust-style descriptions of the first UTF-8 fault, none for valid text.
std::optional<std::string> utf8_fault(std::string_view text) {
  // Read as unsigned, because bytes from 0x80 up would be negative in a signed char and fail the
  // range tests below.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // `lo` and `hi` bound the second byte only; later bytes are always 80 to BF. The narrower
    // bounds shut out overlong forms after E0 and F0, surrogates after ED, and code points above
    // U+10FFFF after F4.
    std::size_t width = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      // Reached for a continuation byte with no lead, for C0 and C1, which could only start
      // overlong forms, and for F5 and above.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Count the valid bytes of the sequence.
    std::size_t good = 1;
    while (good < width && i + good < n) {
      const unsigned char b = s[i + good];
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        break;
      }
      ++good;
    }
    if (good == width) {
      i += width;
      continue;
    }
    // Tells text that ran out from a wrong byte. E2 82 at the end of the text is incomplete,
    // whereas E2 82 41 stops at 41 with good = 2 and is reported as an invalid sequence of 2
    // bytes.
    if (i + good >= n) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The ordered type keeps keys in the order they are added, so equal lists give equal text. URLs
// are written as an array even when they were read from a single text; one_or_many accepts both.
nlohmann::ordered_json to_json_value(const Relays& list) {
  nlohmann::ordered_json doc;
  doc["version"] = list.version;
  doc["turn_auth"] = std::string(kTurnAuth[static_cast<std::size_t>(list.turn_auth)]);
  nlohmann::ordered_json relays = nlohmann::ordered_json::array();
  for (const Relay& r : list.relays) {
    nlohmann::ordered_json jr;
    jr["region"] = r.region;
    jr["iroh_relay"] = r.iroh_relay;
    jr["signal"] = r.signal;
    nlohmann::ordered_json ices = nlohmann::ordered_json::array();
    for (const IceServer& ice : r.ice_servers) {
      nlohmann::ordered_json ji;
      ji["urls"] = ice.urls;
      // Left out when absent instead of written as null, so an absent value and an empty text stay
      // distinct in the stored copy.
      if (ice.username) {
        ji["username"] = *ice.username;
      }
      if (ice.credential) {
        ji["credential"] = *ice.credential;
      }
      ices.push_back(std::move(ji));
    }
    jr["ice_servers"] = std::move(ices);
    relays.push_back(std::move(jr));
  }
  doc["relays"] = std::move(relays);
  return doc;
}

// Takes the list by reference, so the caller has to keep it alive until the task has finished;
// refresh() holds it in its own frame.
Task<Result<void>> remember(db::Pool pool, const Relays& list) {
  std::string text;
  try {
    // dump() in its default mode throws on a string that is not valid UTF-8; the catch turns that
    // into an ordinary error.
    text = to_json_value(list).dump();
  } catch (const nlohmann::json::exception& e) {
    co_return bad(e.what());
  }
  Result<void> saved = co_await db::kv_set(std::move(pool), std::string(kRelaysKey), std::move(text));
  co_return saved;
}

// The description of a client error: its text, or its display for the kinds without one.
std::string describe(const AppError& e) { return e.text().empty() ? e.display() : e.text(); }

}  // namespace

// Adds the closing full stop itself, so reasons are passed without one.
AppError bad(std::string_view reason) {
  return AppError::network("relays.json is invalid: " + std::string(reason) + ".");
}

core::JsonResult<std::vector<std::string>> one_or_many(const core::JsonValue& value) {
  if (value.is_string()) {
    return std::vector<std::string>{value.text()};
  }
  if (value.is_array()) {
    std::vector<std::string> out;
    for (const core::JsonValue& item : value.items()) {
      if (!item.is_string()) {
        break;
      }
      out.push_back(item.text());
    }
    // The loop stops at the first item that is not a string, so a shorter result means a mixed
    // array: ["a", 5] collects 1 of 2 and falls through to the error. An empty array passes here
    // and is refused later by relay_fault.
    if (out.size() == value.size()) {
      return out;
    }
  }
  return tl::unexpected(core::JsonError::at("data did not match any variant of untagged enum Urls", value.end()));
}

core::JsonResult<TurnAuth> json_read(const core::JsonValue& value, core::JsonTag<TurnAuth>) {
  auto index = core::read_unit_variant(value, kTurnAuth, "enum TurnAuth");
  if (!index) {
    return tl::unexpected(std::move(index).error());
  }
  // The index is a position in kTurnAuth, which makes the cast valid only while that array follows
  // the enum's order.
  return static_cast<TurnAuth>(*index);
}

core::JsonResult<IceServer> json_read(const core::JsonValue& value, core::JsonTag<IceServer>) {
  core::ObjectReader r(value, "struct IceServer", 3);
  IceServer out;
  if (const core::JsonValue* urls = r.required_value("urls")) {
    out.urls = r.accept(one_or_many(*urls));
  }
  out.username = r.nullable<std::string>("username");
  out.credential = r.nullable<std::string>("credential");
  // `out` may be partly filled at this point; it is handed out only when finish() reports no
  // error.
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return out;
}

core::JsonResult<Relay> json_read(const core::JsonValue& value, core::JsonTag<Relay>) {
  core::ObjectReader r(value, "struct Relay", 4);
  Relay out;
  // Region and ICE servers may be missing and become empty; the two addresses have no default.
  out.region = r.value_or<std::string>("region", "");
  out.iroh_relay = r.required<std::string>("iroh_relay");
  out.signal = r.required<std::string>("signal");
  out.ice_servers = r.value_or<std::vector<IceServer>>("ice_servers", {});
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return out;
}

core::JsonResult<Relays> json_read(const core::JsonValue& value, core::JsonTag<Relays>) {
  core::ObjectReader r(value, "struct Relays", 3);
  Relays out;
  // Required in the document, although the struct itself starts with version 1.
  out.version = r.required<std::uint32_t>("version");
  out.turn_auth = r.value_or<TurnAuth>("turn_auth", TurnAuth::Static);
  out.relays = r.required<std::vector<Relay>>("relays");
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return out;
}

// Checks run from the whole to the parts, and the first fault decides the message. One bad relay
// refuses the entire list, so callers never get a partly valid one.
Result<Relays> Relays::parse(std::string_view text) {
  auto read = core::read_json_text<Relays>(text);
  if (!read) {
    return bad(read.error().display());
  }
  if (read->version != 1) {
    return bad("unsupported version " + std::to_string(read->version));
  }
  if (read->relays.empty()) {
    return bad("no relay is listed");
  }
  for (const Relay& relay : read->relays) {
    if (auto fault = relay_fault(relay)) {
      return bad(*fault);
    }
  }
  // The move is spelled out because *read is an lvalue and would otherwise be copied.
  return std::move(*read);
}

std::vector<RelayUrl> Relays::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const Relay& r : relays) {
    auto url = http::parse_url(r.iroh_relay);
    if (url) {
      out.push_back(RelayUrl{url->origin() + url->target});
    }
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. Two relays
  // with the same address then yield one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Compact output that puts the replacement character in place of invalid UTF-8. It therefore does
// not throw on such text, unlike the plain dump() in remember().
std::string Relays::to_json() const { return to_json_value(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The URL is taken by value so that it lives in the coroutine's frame across suspensions; the
// `cannot` lambda refers to that copy.
Task<Result<Relays>> fetch(std::string url, RelayListOptions options) {
  auto cannot = [&url](const std::string& why) { return AppError::network("Cannot download " + url + ": " + why + "."); };
  Result<http::Url> parsed = http::parse_url(url);
  if (!parsed) {
    co_return cannot(describe(parsed.error()));
  }
  // Decided before a client exists, so a refused address causes no connection.
  if (parsed->scheme == http::Scheme::Http && !is_loopback_host(parsed->host)) {
    co_return cannot("plain http is allowed only for a loopback host");
  }
  http::HttpClientOptions client_options;
  client_options.trusted_ca_pem = options.trusted_ca_pem;
  auto executor = co_await asio::this_coro::executor;
  Result<std::shared_ptr<http::HttpClient>> client = http::HttpClient::create(executor, client_options);
  if (!client) {
    co_return cannot(describe(client.error()));
  }
  http::RequestOptions request_options;
  request_options.timeout = options.download_timeout;
  request_options.body_limit = kMaxRelaysBytes;
  // A plain loopback download may not be redirected elsewhere in the clear.
  if (parsed->scheme == http::Scheme::Http) {
    request_options.max_redirects = 0;
  }
  // The fresh token is not tied to the one given to run_refresh, so cancelling that one does not
  // cut a download short; the timeout bounds it.
  Result<http::HttpResponse> response = co_await (*client)->get(url, runtime::CancelToken(), request_options);
  if (!response) {
    const std::string why = describe(response.error());
    // Recognised by the end of the client's message, so this depends on that exact wording; any
    // other text is reported as a failed download.
    if (why.ends_with("response body exceeds the size limit")) {
      co_return bad("the file is too large");
    }
    co_return cannot(why);
  }
  if (response->status >= 400 && response->status <= 599) {
    co_return cannot("HTTP status " + std::to_string(response->status));
  }
  // A redirect answer that arrives here carries no list, so it is reported by status and its body
  // is never parsed.
  if (response->status >= 300 && response->status <= 399) {
    co_return cannot("redirect not followed (HTTP status " + std::to_string(response->status) + ")");
  }
  if (response->body.size() > kMaxRelaysBytes) {
    co_return bad("the file is too large");
  }
  // Runs ahead of the JSON reader so that the error names the byte index of the fault.
  if (auto fault = utf8_fault(response->body)) {
    co_return bad(*fault);
  }
  co_return Relays::parse(response->body);
}

struct RelayList::State {
  // The cell starts with a null snapshot, meaning no list is known. Only the sender is kept;
  // receivers come from subscribe().
  State(std::optional<std::string> u, db::Pool p, RelayListOptions o)
      : url(std::move(u)), pool(std::move(p)), options(std::move(o)), sender(runtime::make_watch<Snapshot>(nullptr).first) {}

  const std::optional<std::string> url;
  const db::Pool pool;
  const RelayListOptions options;
  runtime::WatchSender<Snapshot> sender;
};

Task<RelayList> RelayList::load(std::optional<std::string> url, db::Pool pool, RelayListOptions options) {
  // The pool is copied into the state, not moved, because the cache lookup below still needs it.
  RelayList list(std::make_shared<State>(std::move(url), pool, std::move(options)));
  if (!list.url()) {
    co_return list;
  }
  Result<void> refreshed = co_await list.refresh();
  if (refreshed) {
    co_return list;
  }
  // Kept so that each warning below can report why the download failed beside what became of the
  // cached copy.
  const AppError failure = std::move(refreshed).error();
  Result<std::optional<std::string>> cached = co_await db::kv_get(pool, std::string(kRelaysKey));
  if (!cached) {
    log::warn(kTarget, "chưa tải được relays.json", {{"error", failure}, {"cached", cached.error()}});
    co_return list;
  }
  if (!cached->has_value()) {
    // The interval shown is the default one, 15 seconds, not a value that a caller passes to
    // run_refresh.
    const std::string text = "chưa tải được relays.json và chưa có bản lưu: tạm chạy không relay, thử lại mỗi " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(RefreshIntervals{}.empty).count()) +
                             " giây";
    log::warn(kTarget, text, {{"error", failure}});
    co_return list;
  }
  // The stored copy meets the same checks as a download, so a copy with an unsupported version is
  // refused too.
  Result<Relays> parsed = Relays::parse(**cached);
  if (!parsed) {
    log::warn(kTarget, "chưa tải được relays.json", {{"error", failure}, {"cached", parsed.error()}});
    co_return list;
  }
  log::warn(kTarget, "chưa tải được relays.json, dùng bản đã lưu", {{"error", failure}});
  list.state_->sender.send(std::make_shared<const Relays>(std::move(*parsed)));
  co_return list;
}

Task<Result<void>> RelayList::refresh() const {
  // This own reference keeps the state alive across the awaits, even if the RelayList it was
  // called on goes away meanwhile.
  auto st = state_;
  if (!st->url) {
    co_return Result<void>();
  }
  Result<Relays> fetched = co_await fetch(*st->url, st->options);
  if (!fetched) {
    co_return tl::unexpected(std::move(fetched).error());
  }
  // Stored before it is published, and stored even when nothing changed. If saving fails, readers
  // keep the current list.
  Result<void> saved = co_await remember(st->pool, *fetched);
  if (!saved) {
    co_return saved;
  }
  const Snapshot current = st->sender.get();
  // Compares contents, not pointers, so an identical download does not wake subscribers. With no
  // current list the new one is sent.
  if (current && *current == *fetched) {
    co_return Result<void>();
  }
  // Logged before the send, which moves the list away and would leave the count unreliable.
  log::info(kTarget, "đã cập nhật danh sách relay", {{"relays", fetched->relays.size()}});
  st->sender.send(std::make_shared<const Relays>(std::move(*fetched)));
  co_return Result<void>();
}

// A snapshot already handed out stays as it was when a newer list is published; its holder keeps
// it alive.
RelayList::Snapshot RelayList::get() const { return state_->sender.get(); }

runtime::WatchReceiver<RelayList::Snapshot> RelayList::subscribe() const { return state_->sender.subscribe(); }

const std::optional<std::string>& RelayList::url() const { return state_->url; }

Task<void> run_refresh(RelayList list, runtime::CancelToken token, RefreshIntervals intervals) {
  if (!list.url()) {
    co_return;
  }
  for (;;) {
    // Chosen anew in each round: with the defaults it retries every 15 seconds until a first list
    // arrives, then waits an hour. The wait comes first because load() has already made an
    // attempt.
    const std::chrono::milliseconds wait = list.get() ? intervals.held : intervals.empty;
    const bool slept = co_await runtime::sleep_or_cancel(wait, token);
    if (!slept) {
      co_return;
    }
    // Not raced against the token: a refresh under way completes first.
    Result<void> r = co_await list.refresh();
    // A failure does not end the loop; the next round tries again.
    if (!r) {
      log::warn(kTarget, "làm mới relays.json lỗi, giữ danh sách cũ", {{"error", r.error()}});
    }
  }
}

}  // namespace velnar::node::transport
