/*
 * Checks the relay list from its JSON text up to a list that keeps itself current. The parse tests
 * fix the defaults, the written form and the exact error texts; the fetch tests put a local
 * scripted server behind the same parser and add size, status, encoding, timeout and TLS checks.
 * The last group runs RelayList over a temporary database, where a download is stored under the
 * key relays.json and then published to readers as a snapshot, and a failed download at load falls
 * back to the stored copy. Coroutines are driven to their end from plain test code by run_task or
 * run_blocking, so each step is finished before the next expectation.
 */
#include "node/shared/integrations/transport/relays.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "node/shared/db/kv.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/http/testing/scripted_server.hpp"
#include "node/shared/http/testing/test_cert.hpp"
#include "node/shared/http/url.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport {
namespace {

using http::testing::Received;
using http::testing::Reply;
using http::testing::ScriptedServer;

// The least a document needs here: a version and one relay with its two URLs. Its length matters
// as well: it is 99 bytes, so appending " x" puts the stray x at column 101, which the trailing
// characters case expects.
const std::string kMinimal =
    R"({"version":1,"relays":[{"iroh_relay":"https://relay.example/","signal":"wss://signal.example/ws"}]})";

std::string doc_with_relay(const std::string& relay) { return R"({"version":1,"relays":[)" + relay + "]}"; }

std::string invalid(const std::string& reason) { return "relays.json is invalid: " + reason + "."; }

TEST(RelaysParse, FillsDefaultsAndWritesThemOut) {
  auto list = Relays::parse(kMinimal);
  ASSERT_OK(list);
  EXPECT_EQ(list->version, 1u);
  EXPECT_EQ(list->turn_auth, TurnAuth::Static);
  ASSERT_EQ(list->relays.size(), 1u);
  EXPECT_EQ(list->relays[0].region, "");
  EXPECT_TRUE(list->relays[0].ice_servers.empty());
  // Writing is not an echo of the input: the defaults that the text left out, turn_auth, region
  // and ice_servers, appear explicitly and in a fixed key order.
  EXPECT_EQ(list->to_json(),
            R"({"version":1,"turn_auth":"static","relays":[{"region":"","iroh_relay":"https://relay.example/",)"
            R"("signal":"wss://signal.example/ws","ice_servers":[]}]})");
  // Reading the written form back must give an equal list, since that form is also what the cache
  // stores.
  EXPECT_EQ(Relays::parse(list->to_json()).value(), *list);
}

TEST(RelaysParse, ReadsUrlsFromOneTextOrManyAndIgnoresUnknownKeys) {
  // Covers both shapes of urls, unknown keys at three levels, a null credential and a blank after
  // the closing brace, which has to be accepted as trailing whitespace.
  const std::string text = R"({"version":1,"turn_auth":"wallet","future":{"a":[1]},"relays":[
    {"region":"eu","iroh_relay":"https://a.example","signal":"ws://a.example/s","x":null,"ice_servers":[
      {"urls":"stun:stun.example:3478","extra":true},
      {"urls":["turn:t.example","turns:t.example:5349"],"username":"u","credential":null}]}]} )";
  auto list = Relays::parse(text);
  ASSERT_OK(list);
  EXPECT_EQ(list->turn_auth, TurnAuth::Wallet);
  const auto& ice = list->relays[0].ice_servers;
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_EQ(ice[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
  EXPECT_EQ(ice[1].urls, (std::vector<std::string>{"turn:t.example", "turns:t.example:5349"}));
  EXPECT_EQ(ice[1].username, "u");
  EXPECT_FALSE(ice[1].credential.has_value());
  // A single urls text comes back as an array of one, unknown keys are gone, and a credential that
  // was null or absent is left out rather than written as null.
  EXPECT_EQ(list->to_json(),
            R"({"version":1,"turn_auth":"wallet","relays":[{"region":"eu","iroh_relay":"https://a.example",)"
            R"("signal":"ws://a.example/s","ice_servers":[{"urls":["stun:stun.example:3478"]},)"
            R"({"urls":["turn:t.example","turns:t.example:5349"],"username":"u"}]}]})");
}

TEST(RelaysParse, RefusesWithEveryReason) {
  const std::string sig = R"("signal":"wss://s.example")";
  // The wording for a URL without a host is taken from the URL parser itself, so this case follows
  // that parser's text. It relies on parse_url failing for this input.
  const std::string no_host = http::parse_url("https://").error().text();
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count bytes from 1 and point at the end of what was refused: {"version":-1 is 13
  // bytes, hence column 13. The value 4294967296 is one more than a u32 holds. The texts with
  // version -1, version 4294967296 and turn_auth dynamic also have an empty relays array, yet
  // report the bad value, so decoding errors come ahead of the check for an empty list.
  const std::vector<Case> cases = {
      {R"({"version":2,"relays":[{"iroh_relay":"https://r","signal":"wss://s"}]})", invalid("unsupported version 2")},
      {R"({"version":1,"relays":[]})", invalid("no relay is listed")},
      {doc_with_relay(R"({"iroh_relay":"HTTPS://r.example",)" + sig + "}"),
       invalid("iroh_relay HTTPS://r.example is not an http(s) URL")},
      {doc_with_relay(R"({"iroh_relay":"https:",)" + sig + "}"), invalid("iroh_relay https: is not an http(s) URL")},
      {doc_with_relay(R"({"iroh_relay":"r.example",)" + sig + "}"), invalid("iroh_relay r.example is not an http(s) URL")},
      {doc_with_relay(R"({"iroh_relay":"https://",)" + sig + "}"), invalid("iroh_relay https://: " + no_host)},
      {doc_with_relay(R"({"iroh_relay":"https://r","signal":"https://s"})"),
       invalid("signal https://s is not a ws(s) URL")},
      {doc_with_relay(R"({"iroh_relay":"https://r",)" + sig + R"(,"ice_servers":[{"urls":[]}]})"),
       invalid("an ICE server has no URL")},
      {doc_with_relay(R"({"iroh_relay":"https://r",)" + sig +
                      R"(,"ice_servers":[{"urls":["stun:a","http://b"]}]})"),
       invalid("ICE server URL http://b is not stun/turn/turns")},
      // The first failing relay decides.
      {doc_with_relay(R"({"iroh_relay":"https://r","signal":"x"},{"iroh_relay":"ftp://r",)" + sig + "}"),
       invalid("signal x is not a ws(s) URL")},
      {R"({"version":1})", invalid("missing field `relays` at line 1 column 13")},
      {R"({"version":1,"version":1,"relays":[]})", invalid("duplicate field `version` at line 1 column 22")},
      {R"({"version":-1,"relays":[]})", invalid("invalid value: integer `-1`, expected u32 at line 1 column 13")},
      {R"({"version":4294967296,"relays":[]})",
       invalid("invalid value: integer `4294967296`, expected u32 at line 1 column 21")},
      {R"({"version":1,"turn_auth":"dynamic","relays":[]})",
       invalid("unknown variant `dynamic`, expected `static` or `wallet` at line 1 column 34")},
      {doc_with_relay(R"({"iroh_relay":"https://r",)" + sig + R"(,"ice_servers":[{"urls":5}]})"),
       invalid("data did not match any variant of untagged enum Urls at line 1 column 100")},
      {doc_with_relay(R"({"iroh_relay":"https://r",)" + sig + R"(,"ice_servers":[{"urls":["stun:a",5]}]})"),
       invalid("data did not match any variant of untagged enum Urls at line 1 column 111")},
      {doc_with_relay(R"({"signal":"wss://s"})"), invalid("missing field `iroh_relay` at line 1 column 43")},
      {kMinimal + " x", invalid("trailing characters at line 1 column 101")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Relays::parse(c.text);
    // Malformed text has the same error kind as a failed download, so only the message tells them
    // apart.
    EXPECT_ERR(r, AppError::Kind::Network);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(RelaysParse, SchemesThatPass) {
  const std::string doc = doc_with_relay(
      R"({"iroh_relay":"http://127.0.0.1:3340","signal":"ws://127.0.0.1:3341","ice_servers":[{"urls":["stun:a","turn:b","turns:c"]}]})");
  EXPECT_OK(Relays::parse(doc));
}

TEST(RelaysParse, RelayUrlsAreSortedAndUnique) {
  Relays list;
  list.relays = {Relay{"", "https://b.example", "wss://s", {}}, Relay{"", "https://a.example/", "wss://s", {}},
                 Relay{"", "https://b.example/", "wss://s", {}}, Relay{"", "nonsense", "wss://s", {}}};
  const auto urls = list.relay_urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].url, "https://a.example/");
  EXPECT_EQ(urls[1].url, "https://b.example/");
}

// ---- Download ----

Result<Relays> fetch_now(const std::string& url, RelayListOptions options = {}) {
  return run_task(fetch(url, std::move(options)));
}

// The JSON stays valid because whitespace may follow it, so the size alone decides the outcome.
// The size must be at least that of kMinimal, or resize would cut the document short.
std::string padded(std::size_t size) {
  std::string body = kMinimal;
  body.resize(size, ' ');
  return body;
}

TEST(RelaysFetch, DownloadsWithinTheSizeLimit) {
  // Exactly kMaxRelaysBytes is still accepted; the next test sends one byte more and is refused.
  ScriptedServer server([](const Received&) { return Reply{200, padded(kMaxRelaysBytes)}; });
  auto list = fetch_now(server.url("/relays.json"));
  ASSERT_OK(list);
  EXPECT_EQ(list->relays[0].iroh_relay, "https://relay.example/");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].target, "/relays.json");
}

TEST(RelaysFetch, RefusesWhatItCannotUse) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // with {url} for the list URL
  };
  // The 503 reply carries a usable document, which shows that the status is judged before the
  // body. In the first UTF-8 case 18 bytes precede C3, which needs a continuation byte that 28 is
  // not, hence index 18. In the second, E2 opens a sequence of three bytes but the body ends after
  // two, so it is reported as incomplete from index 13.
  const std::vector<Case> cases = {
      {"one byte too large", Reply{200, padded(kMaxRelaysBytes + 1)}, invalid("the file is too large")},
      {"not found", Reply{404, "nope"}, "Cannot download {url}: HTTP status 404."},
      {"server error", Reply{503, kMinimal}, "Cannot download {url}: HTTP status 503."},
      {"not utf-8", Reply{200, "{\"version\":1,\"x\":\"\xC3\x28\"}"},
       invalid("invalid utf-8 sequence of 1 bytes from index 18")},
      {"cut utf-8", Reply{200, "{\"version\":1 \xE2\x82"}, invalid("incomplete utf-8 byte sequence from index 13")},
      {"invalid", Reply{200, R"({"version":1,"relays":[]})"}, invalid("no relay is listed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([reply = c.reply](const Received&) { return reply; });
    const std::string url = server.url("/relays.json");
    auto r = fetch_now(url);
    EXPECT_ERR(r, AppError::Kind::Network);
    std::string want = c.error;
    // The server's address is known only once it runs, so the table holds a placeholder; 5 is the
    // length of {url}. Texts without it are compared as they stand.
    if (auto at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, url);
    }
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(RelaysFetch, TransportFailuresAreDownloadFailures) {
  ScriptedServer stalled([](const Received&) { return Reply{200, kMinimal, {}, std::chrono::milliseconds(3000)}; });
  RelayListOptions quick;
  // Far below the 3000 ms the server holds its reply back, so the time limit ends the download
  // first.
  quick.download_timeout = std::chrono::milliseconds(100);
  const std::string url = stalled.url("/relays.json");
  auto r = fetch_now(url, quick);
  EXPECT_ERR(r, AppError::Kind::Network);
  // Only the start is compared, since the rest of the message comes from the transport underneath.
  EXPECT_TRUE(r.error().text().starts_with("Cannot download " + url + ": ")) << r.error().text();

  const std::string closed = "http://127.0.0.1:" + std::to_string(http::testing::closed_port()) + "/relays.json";
  r = fetch_now(closed);
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_TRUE(r.error().text().starts_with("Cannot download " + closed + ": ")) << r.error().text();

  // Plain http leaves the machine only over TLS: refused before any connection.
  r = fetch_now("http://relays.example.invalid/relays.json");
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_EQ(r.error().text(),
            "Cannot download http://relays.example.invalid/relays.json: plain http is allowed only for a loopback host.");
}

TEST(RelaysFetch, VerifiesHttpsCertificates) {
  // The certificate is self-signed, so it serves as its own authority: the same server is refused
  // with default options and accepted once this PEM is listed as trusted.
  auto cert = http::testing::make_self_signed_cert("localhost", "DNS:localhost,IP:127.0.0.1");
  ScriptedServer server([](const Received&) { return Reply{200, kMinimal}; }, cert);
  const std::string url = server.url("/relays.json");
  ASSERT_TRUE(url.starts_with("https://"));
  auto untrusted = fetch_now(url);
  EXPECT_ERR(untrusted, AppError::Kind::Network);
  RelayListOptions trusting;
  trusting.trusted_ca_pem = {cert.cert_pem};
  EXPECT_OK(fetch_now(url, trusting));
}

// ---- The list, its cache and its refresh ----

std::string relay_doc(const std::string& host) {
  return doc_with_relay(R"({"iroh_relay":"https://)" + host + R"(/","signal":"wss://)" + host + R"(/ws"})");
}

// Gives each test its own database file and a server whose answer can change between calls. The
// destructor closes the pool before the members go, while the directory still exists. One test
// closes the pool itself, so close has to accept a second call.
class RelayListTest : public ::testing::Test {
 protected:
  RelayListTest() : pool_(db::testing::run_blocking(db::connect(tmp_.path() / "node.db")).value()) {}
  ~RelayListTest() override { db::testing::run_blocking(pool_.close()); }

  std::optional<std::string> cached() { return db::testing::run_blocking(db::kv_get(pool_, "relays.json")).value(); }
  // Writes under the list's own key without going through RelayList, so a test can plant stale or
  // broken copies. A failed ASSERT_OK leaves this helper only; the test body carries on.
  void cache(std::string text) { ASSERT_OK(db::testing::run_blocking(db::kv_set(pool_, "relays.json", std::move(text)))); }
  // RelayList has no empty state, so the task hands it back wrapped.
  static Task<std::optional<RelayList>> load_task(std::optional<std::string> url, db::Pool pool) {
    RelayList list = co_await RelayList::load(std::move(url), std::move(pool));
    co_return std::optional<RelayList>(std::move(list));
  }
  RelayList load(std::optional<std::string> url) { return *run_task(load_task(std::move(url), pool_)); }

  // Answers with `body_`, which tests change between calls.
  std::shared_ptr<std::string> body_ = std::make_shared<std::string>(relay_doc("a.example"));
  // The handler holds its own shared pointers to this state. The status is atomic, so tests store
  // it without the lock, while the body is a string and must be swapped under mutex_. All three
  // are declared ahead of server_, whose initializer copies them.
  std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(200);
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  ScriptedServer server_{[body = body_, status = status_, m = mutex_](const Received&) {
    std::lock_guard lock(*m);
    return Reply{status->load(), *body};
  }};
  void set_body(std::string b) {
    std::lock_guard lock(*mutex_);
    *body_ = std::move(b);
  }

  // Must stay ahead of pool_: members are built in declaration order, and the pool opens node.db
  // inside this directory.
  db::testing::TempDir tmp_;
  db::Pool pool_;
};

// With no URL the feature is off: even a valid cached copy is ignored, refresh succeeds without a
// request, and the refresh task returns although its token was never cancelled.
TEST_F(RelayListTest, WithoutAUrlNothingHappens) {
  cache(relay_doc("cached.example"));
  RelayList list = load(std::nullopt);
  EXPECT_EQ(list.get(), nullptr);
  EXPECT_OK(run_task(list.refresh()));
  EXPECT_EQ(list.get(), nullptr);
  run_task(run_refresh(list, runtime::CancelToken()));  // ends at once
  EXPECT_EQ(server_.received().size(), 0u);
}

TEST_F(RelayListTest, LoadDownloadsAndCaches) {
  RelayList list = load(server_.url("/relays.json"));
  ASSERT_NE(list.get(), nullptr);
  EXPECT_EQ(list.get()->relays[0].iroh_relay, "https://a.example/");
  // The cache holds the written form of the parsed list, not the downloaded bytes; the served text
  // has no turn_auth, for example.
  EXPECT_EQ(cached(), list.get()->to_json());
}

TEST_F(RelayListTest, RefreshPublishesOnlyChangesButAlwaysRewritesTheCache) {
  RelayList list = load(server_.url("/relays.json"));
  auto first = list.get();
  ASSERT_NE(first, nullptr);
  // Subscribed after the load, so the first list does not count as a change.
  auto rx = list.subscribe();

  cache("stale");
  ASSERT_OK(run_task(list.refresh()));
  EXPECT_FALSE(rx.has_changed());
  // Compares pointers, not contents: an equal download must not replace the snapshot.
  EXPECT_EQ(list.get(), first);  // the very same snapshot
  EXPECT_EQ(cached(), first->to_json());

  set_body(relay_doc("b.example"));
  ASSERT_OK(run_task(list.refresh()));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(list.get()->relays[0].iroh_relay, "https://b.example/");
  EXPECT_EQ(first->relays[0].iroh_relay, "https://a.example/");  // readers keep their snapshot

  // A failed download keeps the list.
  status_->store(500);
  EXPECT_ERR(run_task(list.refresh()), AppError::Kind::Network);
  EXPECT_EQ(list.get()->relays[0].iroh_relay, "https://b.example/");
}

TEST_F(RelayListTest, ACacheWriteFailurePublishesNothing) {
  RelayList list = load(server_.url("/relays.json"));
  auto rx = list.subscribe();
  set_body(relay_doc("b.example"));
  // Closing the pool after the load lets the next download succeed and its cache write fail. The
  // Db error and the unchanged snapshot together show that the cache is written before anything is
  // published.
  db::testing::run_blocking(pool_.close());
  EXPECT_ERR(run_task(list.refresh()), AppError::Kind::Db);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(list.get()->relays[0].iroh_relay, "https://a.example/");
}

// The server answers 404 throughout, so any list must come from the cache. A cached copy passes
// through the same checks as a download: {"version":1} has no relays and counts as no copy.
TEST_F(RelayListTest, LoadFallsBackToAValidCachedCopy) {
  status_->store(404);
  EXPECT_EQ(load(server_.url("/relays.json")).get(), nullptr);  // nothing cached yet

  cache("{\"version\":1}");
  EXPECT_EQ(load(server_.url("/relays.json")).get(), nullptr);  // unusable copy

  cache(relay_doc("cached.example"));
  RelayList list = load(server_.url("/relays.json"));
  ASSERT_NE(list.get(), nullptr);
  EXPECT_EQ(list.get()->relays[0].iroh_relay, "https://cached.example/");
}

// Runs the refresh task on a copy of the list until a new snapshot is published. The caller then
// reads the result through its own object, so copies have to share their state.
Task<int> refresh_until_changed(RelayList list) {
  using namespace boost::asio::experimental::awaitable_operators;
  runtime::CancelToken token;
  // Taken before the refresh starts, so a list published at once is still seen as a change.
  auto rx = list.subscribe();
  // The receiver and the token are parameters rather than captures, so they live in the
  // coroutine's own frame. The token copy must share its state with the original, or cancelling it
  // would not stop the refresh.
  auto watcher = [](runtime::WatchReceiver<RelayList::Snapshot> rx, runtime::CancelToken token) -> Task<void> {
    co_await rx.changed();
    token.cancel();
  };
  RefreshIntervals fast{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  // The && waits for both sides: the watcher ends on the first change and cancels the token, and
  // that in turn ends run_refresh.
  co_await (run_refresh(list, token, fast) && watcher(rx, token));
  co_return 0;
}

TEST_F(RelayListTest, RefreshTaskKeepsTryingUntilAListComesAndEndsWhenCancelled) {
  // The server starts answering once it has refused a few times.
  std::atomic<int> calls{0};
  // Requests 1 and 2 get a 503 and the list comes from the 3rd on. The load uses up at least one
  // refusal, so it ends without a list. The counter is captured by reference and is declared
  // first, so it outlives the server.
  ScriptedServer flaky([&](const Received&) {
    return ++calls < 3 ? Reply{503, ""} : Reply{200, relay_doc("late.example")};
  });
  RelayList late = load(flaky.url("/relays.json"));
  ASSERT_EQ(late.get(), nullptr);
  run_task(refresh_until_changed(late));
  ASSERT_NE(late.get(), nullptr);
  EXPECT_EQ(late.get()->relays[0].iroh_relay, "https://late.example/");
  // At least, not exactly, 3: another refresh may run between the publication and the cancel.
  EXPECT_GE(calls.load(), 3);
}

}  // namespace
}  // namespace velnar::node::transport
