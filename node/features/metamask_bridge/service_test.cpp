/*
 * Exercises the bridge by playing the page and the browser itself: the tests open sessions, load
 * and answer them by token, and check what the waiter receives. The fixture supplies the two
 * things a session depends on from outside, a clock moved by hand and an opener that can answer at
 * once. The same calls are then driven through run(), where showing the page comes before the
 * wait. Further tests follow the redirect file through the ways a session can end, the binding to
 * one browser, and the JSON form of requests and results.
 */
#include "node/features/metamask_bridge/service.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "node/features/metamask_bridge/testing/launched_page.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace velnar::node::metamask_bridge {
namespace {

using namespace std::chrono_literals;

std::string token_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// A bridge whose sessions age by a hand-moved clock and whose "browser" is a
// function of the test (by default it records the address and answers nothing).
class BridgeTest : public ::testing::Test {
 protected:
  // Both lambdas capture the fixture, so the service must not be used after the test ends. `wait`
  // sets only how long run() waits, in real time; the lifetime of a session keeps its default of
  // 300 s and is measured on the hand-moved clock.
  std::shared_ptr<BridgeService> make(std::chrono::steady_clock::duration wait = 300s) {
    BridgeOptions options;
    options.result_wait = wait;
    options.monotonic_now = [this] { return start_ + std::chrono::seconds(seconds_.load()); };
    options.opener = [this](const std::string& launched) -> Result<void> {
      // Resolves either launch form, address or redirect file, to the page address, so the
      // callbacks below need not know which one was used.
      const std::string url = testing::page_address(launched).value_or("");
      opened_.push_back(url);
      // The answer is given from inside the opener, before run() begins to wait. complete() takes
      // the session lock, so the service must not hold that lock while it calls the opener.
      if (answer_) {
        answer_(token_of(url));
      }
      return {};
    };
    auto bridge = BridgeService::build(std::move(options));
    // Without a port, open() refuses with NotReady, so the tests get a service that is already
    // able to open sessions.
    bridge->set_port(4321);
    return bridge;
  }

  // A fixed origin makes ages exact: with `seconds_` at 300, a session opened at 0 is exactly 300
  // s old, however slowly the test runs.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<long> seconds_{0};
  std::vector<std::string> opened_;
  // Looked up when the opener runs, so a test may set it after make(). Left empty, it stands for a
  // page that never answers.
  std::function<void(const std::string& token)> answer_;
};

TEST_F(BridgeTest, OpenNeedsThePortAndGivesFreshAddresses) {
  auto bridge = BridgeService::build();
  auto early = bridge->open(MetamaskConnect{1});
  EXPECT_ERR(early, ErrorCode::NotReady);
  EXPECT_EQ(early.error().text(), kBridgeNotRunning);
  // A refused open() leaves no session behind.
  EXPECT_EQ(bridge->stored_sessions(), 0u);
  // run() has to stop at the failed open(). This service has the default opener, so going on would
  // start a real browser.
  auto refused = runtime::testing::run_task(bridge->run(MetamaskConnect{1}));
  EXPECT_EQ(refused.error().text(), kBridgeNotRunning);

  bridge->set_port(18080);
  auto a = bridge->open(MetamaskConnect{1});
  auto b = bridge->open(MetamaskConnect{1});
  ASSERT_OK(a);
  ASSERT_OK(b);
  // The address the control server listens on: never a name that may resolve to [::1].
  const std::regex form("http://127\\.0\\.0\\.1:18080/bridge/[0-9a-f]{64}");
  // regex_match must cover the whole address, so a longer token or anything after it fails too.
  EXPECT_TRUE(std::regex_match(a->url, form)) << a->url;
  EXPECT_TRUE(std::regex_match(b->url, form)) << b->url;
  // The requests are equal, so the difference can come only from the token.
  EXPECT_NE(a->url, b->url);
}

TEST_F(BridgeTest, SessionsAreAnsweredOnceAndExpire) {
  auto bridge = make();
  auto opened = bridge->open(MetamaskSign{5, "0xab", "hi"});
  ASSERT_OK(opened);
  const std::string token = token_of(opened->url);
  // Reloading shows the same request as often as asked.
  for (int i = 0; i < 2; ++i) {
    auto kind = bridge->session(token);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(std::get<MetamaskSign>(*kind).message, "hi");
  }
  // Another token of the same form (a random one may itself begin with "00").
  std::string other = token;
  // Changes one digit and keeps the length and alphabet: a leading "0" becomes "1", any other
  // digit becomes "0". The result therefore always differs from the real token.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_FALSE(bridge->session(other).has_value());
  EXPECT_FALSE(bridge->complete("nope", BridgeResult::signature("0x")));
  EXPECT_TRUE(bridge->complete(token, BridgeResult::signature("0x1")));
  // The first complete() removed the session, so the second finds nothing and the waiter keeps
  // "0x1".
  EXPECT_FALSE(bridge->complete(token, BridgeResult::signature("0x2")));
  EXPECT_FALSE(bridge->session(token).has_value());
  // The result is already in the channel when complete() returns, so no waiting is needed.
  auto got = opened->receiver.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "0x1");

  // Expiry at exactly the lifetime; stored until completed or purged.
  auto old = bridge->open(MetamaskConnect{5});
  auto older = bridge->open(MetamaskConnect{5});
  ASSERT_OK(old);
  ASSERT_OK(older);
  // Both sessions were opened at 0. At 299 they are younger than the 300 s lifetime; at 300 they
  // no longer are.
  seconds_ = 299;
  EXPECT_TRUE(bridge->session(token_of(old->url)).has_value());
  seconds_ = 300;
  EXPECT_FALSE(bridge->session(token_of(old->url)).has_value());
  // session() only hides an expired session and does not remove it, so both still count.
  EXPECT_EQ(bridge->stored_sessions(), 2u);
  // An expired session is removed by complete() but not answered, hence false together with a
  // count that falls from 2 to 1.
  EXPECT_FALSE(bridge->complete(token_of(old->url), BridgeResult::address("0x")));
  EXPECT_EQ(bridge->stored_sessions(), 1u);
  // The purge comes before the insert: one stored, less `older`, plus the fresh one, makes 1.
  auto fresh = bridge->open(MetamaskConnect{5});
  ASSERT_OK(fresh);
  EXPECT_EQ(bridge->stored_sessions(), 1u);  // `older` purged, its waiter sees the channel closed
  EXPECT_FALSE(runtime::testing::run_task(older->receiver.recv()).has_value());
}

TEST_F(BridgeTest, DroppedWaiterStillShowsThePageButCompletesFalse) {
  auto bridge = make();
  std::string token;
  {
    // The receiver dies with this block; only the token is copied out.
    auto opened = bridge->open(MetamaskConnect{5});
    ASSERT_OK(opened);
    token = token_of(opened->url);
  }
  EXPECT_TRUE(bridge->session(token).has_value());
  // Delivery fails because the receiver is gone, yet the session is removed all the same.
  EXPECT_FALSE(bridge->complete(token, BridgeResult::address("0xab")));
  EXPECT_EQ(bridge->stored_sessions(), 0u);
}

TEST_F(BridgeTest, RunOutcomes) {
  struct Case {
    std::string name;
    std::optional<BridgeResult> answer;  // none: the page never answers
    // Empty means that run() must succeed and return the answer itself.
    std::optional<ErrorCode> error;
    std::string text;
  };
  const Case cases[] = {
      {"address", BridgeResult::address("0xAbC"), std::nullopt, "0xAbC"},
      {"signature", BridgeResult::signature("0xSIG"), std::nullopt, "0xSIG"},
      {"hash", BridgeResult::tx_hash("0x12"), std::nullopt, "0x12"},
      {"refused", BridgeResult::error("Cancelled by user"), ErrorCode::Unauthorized, "Cancelled by user"},
      {"silent", std::nullopt, ErrorCode::NotReady, kBridgeTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Real time ends the silent case after 50 ms. The hand-moved clock stands still, so the
    // session does not expire meanwhile.
    auto bridge = make(50ms);
    std::shared_ptr<BridgeService> raw = bridge;
    // Replaces the callback of the previous round and with it the reference to that round's
    // service.
    answer_ = [&c, raw](const std::string& token) {
      if (c.answer) {
        // True even from inside the opener, because run() already holds the receiver at that
        // point.
        EXPECT_TRUE(raw->complete(token, *c.answer));
      }
    };
    auto r = runtime::testing::run_task(bridge->run(MetamaskConnect{7}));
    if (c.error) {
      EXPECT_ERR(r, *c.error);
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.answer);
    }
    // A timed-out session stays stored (invisible) until a later open purges it.
    EXPECT_EQ(bridge->stored_sessions(), c.answer ? 0u : 1u);
  }
}

TEST_F(BridgeTest, BrowserFailureIsLoggedWithoutTheToken) {
  telemetry::init();
  BridgeOptions options;
  options.result_wait = 20ms;
  std::string url;
  // Keeps the address so that the log can be searched for its token, then fails as if xdg-open
  // were not installed.
  options.opener = [&url](const std::string& launched) -> Result<void> {
    url = testing::page_address(launched).value_or("");
    return AppError::io(core::IoError::from_errno(ENOENT, "xdg-open"));
  };
  auto bridge = BridgeService::build(std::move(options));
  bridge->set_port(999);
  ::testing::internal::CaptureStderr();
  auto r = runtime::testing::run_task(bridge->run(MetamaskConnect{1}));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The opener's error does not end run(): the user can still open the address by hand, so the
  // wait goes on to its own timeout.
  EXPECT_EQ(r.error().text(), kBridgeTimedOut);
  ASSERT_FALSE(url.empty());
  // The Vietnamese text says that the browser could not be opened and that the user opens the link
  // themselves.
  EXPECT_NE(logged.find("không mở được trình duyệt; người dùng tự mở đường dẫn"), std::string::npos) << logged;
  EXPECT_NE(logged.find("http://127.0.0.1:999/bridge/<redacted>"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token_of(url)), std::string::npos) << logged;
}

// lstat does not follow links, so a symbolic link would show as one. The result includes the file
// type bits, and 0 for a failed call matches none of the expected modes.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The launch for machines shared by several users: the opener gets the path
// of an owner-only file in a private folder, never the token; the file leads
// to the page address and goes as soon as its session ends, whichever way.
TEST_F(BridgeTest, TheOpenerGetsAPrivateRedirectFileThatGoesWithItsSession) {
  enum class End { Used, WaiterDone, Purged, ServiceGone, OpenerFailed };
  const struct {
    std::string name;
    End end;
  } cases[] = {
      {"used: the page posted its result", End::Used},
      {"the waiter is done (answered, timed out or cancelled)", End::WaiterDone},
      {"expired and purged by a later open", End::Purged},
      {"the service stops", End::ServiceGone},
      {"the opener fails", End::OpenerFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::testing::TempDir data;
    // Not created here, so the mode checked below is the one the service gives the folder.
    const std::filesystem::path dir = data.path() / "bridge";
    BridgeOptions options;
    options.launch = PageLaunch::RedirectFile;
    options.page_dir = dir;
    options.monotonic_now = [this] { return start_ + std::chrono::seconds(seconds_.load()); };
    // The purge case leaves the clock at 300. Each round starts from 0 again, so that moving to
    // 300 really ages its session.
    seconds_ = 0;
    auto bridge = BridgeService::build(std::move(options));
    bridge->set_port(4321);
    auto opened = bridge->open(MetamaskConnect{5});
    ASSERT_OK(opened);
    std::string launched;
    std::optional<std::string> led_to;
    mode_t file_mode = 0;
    // Target and mode are read during the launch, the one moment at which the file must exist in
    // every case, including the one where the opener then fails.
    const BrowserOpener opener = [&](const std::string& what) -> Result<void> {
      launched = what;
      led_to = testing::page_address(what);
      file_mode = mode_of(what);
      if (c.end == End::OpenerFailed) {
        return AppError::io(core::IoError::from_errno(ENOENT, "xdg-open"));
      }
      return {};
    };
    auto shown = bridge->show(*opened, opener);
    // The path is what the process list would show, so the token must not be part of the file
    // name.
    EXPECT_EQ(launched.find(opened->token), std::string::npos) << launched;
    EXPECT_EQ(std::filesystem::path(launched).parent_path(), dir);
    EXPECT_EQ(file_mode, S_IFREG | 0600);
    EXPECT_EQ(mode_of(dir), S_IFDIR | 0700);
    EXPECT_EQ(led_to, opened->url);
    // On failure there is no ShownPage to own the file, so show() itself must have removed it
    // before returning.
    if (c.end == End::OpenerFailed) {
      EXPECT_FALSE(shown.has_value());
      EXPECT_FALSE(std::filesystem::exists(launched));
      continue;
    }
    ASSERT_OK(shown);
    EXPECT_TRUE(std::filesystem::exists(launched));
    switch (c.end) {
      case End::Used:
        // `shown` is still alive here, so it is the end of the session that removes the file. The
        // later destructor of `shown` meets a path that is already gone.
        EXPECT_TRUE(bridge->complete(opened->token, BridgeResult::address("0xab")));
        break;
      // Assigning an empty page lets go of the old file and removes it, while the session itself
      // stays stored.
      case End::WaiterDone:
        *shown = ShownPage{};
        break;
      case End::Purged:
        // Reaches the lifetime exactly, so the next open() purges the session along with its file.
        // The new session is never shown and so adds no file of its own.
        seconds_ = 300;
        ASSERT_OK(bridge->open(MetamaskConnect{5}));
        break;
      case End::ServiceGone:
        // Drops the test's only reference, which runs the destructor. The folder came from the
        // options, so the service removes its files but leaves the folder in place.
        bridge.reset();
        break;
      case End::OpenerFailed:
        break;
    }
    EXPECT_FALSE(std::filesystem::exists(launched));
    // Nothing is left beside it: no temporary file either.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}

// run() keeps its page's file while it waits and drops it when the wait ends
// or its task is destroyed; a new service clears what a crashed one left.
TEST_F(BridgeTest, RunRemovesItsPageWhenItsWaitEndsAndStartUpRemovesStaleOnes) {
  db::testing::TempDir data;
  const std::filesystem::path dir = data.path() / "bridge";
  std::filesystem::create_directory(dir);
  // Two leftovers, a finished page and a half-written one, and a foreign file that the sweep must
  // not touch.
  for (const char* name : {"page-0a.html", "page-0b.html.tmp", "notes.txt"}) {
    std::ofstream(dir / name) << "x";
  }
  std::vector<std::string> launched;
  auto make_bridge = [&](std::chrono::milliseconds wait) {
    BridgeOptions options;
    options.launch = PageLaunch::RedirectFile;
    options.page_dir = dir;
    options.result_wait = wait;
    options.opener = [&launched](const std::string& what) -> Result<void> {
      // Checked during the launch, since a browser must be able to read the file as soon as it is
      // told of it.
      EXPECT_TRUE(std::filesystem::exists(what));
      launched.push_back(what);
      return {};
    };
    auto bridge = BridgeService::build(std::move(options));
    bridge->set_port(4321);
    return bridge;
  };
  // Building the service is enough for the sweep; no session has been opened yet.
  auto quick = make_bridge(20ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "page-0a.html"));
  EXPECT_FALSE(std::filesystem::exists(dir / "page-0b.html.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));

  auto timed_out = runtime::testing::run_task(quick->run(MetamaskConnect{1}));
  EXPECT_EQ(timed_out.error().text(), kBridgeTimedOut);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(launched[0]));

  // Five minutes, far longer than the test runs, so only the cancellation below can end this wait.
  auto patient = make_bridge(300'000ms);
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  // The slot bound to the completion handler is how co_spawn passes a cancellation on to the
  // coroutine.
  boost::asio::co_spawn(io, patient->run(MetamaskConnect{1}),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr, auto) {
                          ended = true;
                        }));
  // poll() runs only what is ready and returns without blocking, which leaves the coroutine
  // suspended with its file in place.
  io.poll();  // up to the wait, which the page never ends
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(launched[1]));
  // Terminal is the kind of cancellation that a spawned coroutine accepts by default.
  cancel.emit(boost::asio::cancellation_type::terminal);
  // The suspended wait counts as work, so poll() did not stop the context and no restart() is
  // needed. The call returns once the coroutine has finished; 30 s is only an upper bound.
  io.run_for(30s);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(std::filesystem::exists(launched[1]));
}

// The default launch hands the opener the page address and writes nothing:
// confined browsers cannot read a file in the data folder.
TEST_F(BridgeTest, TheDefaultLaunchHandsTheAddressItself) {
  db::testing::TempDir data;
  BridgeOptions options;
  // Set although this launch has no use for it, so that the last check can show the folder was not
  // even created.
  options.page_dir = data.path() / "bridge";
  auto bridge = BridgeService::build(std::move(options));
  bridge->set_port(4321);
  auto opened = bridge->open(MetamaskConnect{5});
  ASSERT_OK(opened);
  std::string launched;
  auto shown = bridge->show(*opened, [&launched](const std::string& what) -> Result<void> {
    launched = what;
    return {};
  });
  ASSERT_OK(shown);
  EXPECT_EQ(launched, opened->url);
  EXPECT_TRUE(launched.starts_with("http://127.0.0.1:4321/bridge/")) << launched;
  // With no path to own, the returned value removes nothing when it goes.
  EXPECT_TRUE(shown->file().empty());
  EXPECT_FALSE(std::filesystem::exists(data.path() / "bridge"));
}

TEST(BridgeLaunch, TheRedirectFileIsASettingOfItsOwn) {
  // The match is exact and case-sensitive: "FILE" and the empty text fall back to the address,
  // just like an unset variable.
  const struct {
    const char* value;  // none: unset
    PageLaunch launch;
  } cases[] = {
      {nullptr, PageLaunch::Url}, {"url", PageLaunch::Url}, {"file", PageLaunch::RedirectFile},
      {"FILE", PageLaunch::Url},  {"", PageLaunch::Url},
  };
  // setenv and unsetenv need a terminated C string, which a string_view does not promise.
  const std::string name(kPageLaunchVariable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
    if (c.value == nullptr) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), c.value, 1);
    }
    EXPECT_EQ(page_launch_from_environment(), c.launch);
  }
  ::unsetenv(name.c_str());
}

// The first load takes the session for its browser; a load without that
// browser's key is refused and changes nothing, and the key goes with the
// session.
TEST_F(BridgeTest, TheFirstLoadBindsTheSessionToItsBrowser) {
  auto bridge = make();
  auto opened = bridge->open(MetamaskConnect{5});
  ASSERT_OK(opened);
  const std::string& token = opened->token;
  // An unbound session admits no one, so a result cannot be let in before the page has been
  // loaded.
  EXPECT_FALSE(bridge->admits(token, std::nullopt));  // nothing loaded yet

  const PageVisit first = bridge->visit(token, std::nullopt);
  ASSERT_EQ(first.outcome, PageVisit::Outcome::First);
  EXPECT_EQ(first.request, BridgeKind(MetamaskConnect{5}));
  ASSERT_EQ(first.browser_key.size(), 64u);
  EXPECT_NE(first.browser_key, token);
  std::string wrong = first.browser_key;
  // Changes the last digit only. The length stays at 64, so the refusal must come from comparing
  // the content up to its end.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const struct {
    std::string name;
    std::optional<std::string> key;
    PageVisit::Outcome outcome;
  } cases[] = {
      {"no cookie", std::nullopt, PageVisit::Outcome::OtherBrowser},
      {"another key", wrong, PageVisit::Outcome::OtherBrowser},
      {"a prefix of the key", first.browser_key.substr(0, 63), PageVisit::Outcome::OtherBrowser},
      {"empty", std::string(), PageVisit::Outcome::OtherBrowser},
      {"the key: a reload", first.browser_key, PageVisit::Outcome::Again},
  };
  // The order matters: the reload with the right key comes last and so shows that the four refused
  // loads before it did not rebind the session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageVisit v = bridge->visit(token, c.key);
    EXPECT_EQ(v.outcome, c.outcome);
    // A refused load learns nothing of the request, and the key is handed out on the first load
    // only, not again on a reload.
    EXPECT_EQ(v.request.has_value(), c.outcome == PageVisit::Outcome::Again);
    EXPECT_TRUE(v.browser_key.empty());
    EXPECT_EQ(bridge->admits(token, c.key), c.outcome == PageVisit::Outcome::Again);
  }
  // Another session gets a key of its own.
  auto other = bridge->open(MetamaskConnect{5});
  ASSERT_OK(other);
  // This is the first load of the other session, so the cookie that came with it is ignored and a
  // fresh key is made.
  EXPECT_NE(bridge->visit(other->token, first.browser_key).browser_key, first.browser_key);
  EXPECT_FALSE(bridge->admits(other->token, first.browser_key));

  // The key lives in the session, so after the answer even the right browser finds nothing.
  EXPECT_TRUE(bridge->complete(token, BridgeResult::address("0xab")));
  EXPECT_EQ(bridge->visit(token, first.browser_key).outcome, PageVisit::Outcome::Gone);
  EXPECT_FALSE(bridge->admits(token, first.browser_key));
}

// What the window shows: the pages whose waiter is still there, oldest first.
TEST_F(BridgeTest, WaitingPagesAreTheLiveOnesWithAWaiter) {
  auto bridge = make();
  const std::uint64_t v0 = bridge->version();
  auto connect = bridge->open(MetamaskConnect{5});
  // Gives the three sessions the opening times 0, 1 and 2. They are stored by random token, so the
  // order expected below can come only from these times.
  seconds_ = 1;
  auto tx = bridge->open(MetamaskTx{5, "0xa", "0xb", "0x", "0x0"});
  seconds_ = 2;
  auto sign = bridge->open(MetamaskSign{5, "0xa", "m"});
  ASSERT_OK(connect);
  ASSERT_OK(tx);
  ASSERT_OK(sign);
  EXPECT_GT(bridge->version(), v0);
  auto kinds = [&bridge] {
    std::vector<std::string> out;
    for (const auto& p : bridge->waiting_pages()) {
      out.push_back(p.kind + " " + p.url);
    }
    return out;
  };
  EXPECT_EQ(kinds(), (std::vector<std::string>{"metamask_connect " + connect->url, "metamask_tx " + tx->url,
                                               "metamask_sign " + sign->url}));
  { auto gone = std::move(tx->receiver); }  // its waiter gave up
  // Read after the receiver was dropped, so the rise checked next can be due only to the answer.
  const std::uint64_t v1 = bridge->version();
  EXPECT_TRUE(bridge->complete(sign->token, BridgeResult::signature("0x")));
  EXPECT_GT(bridge->version(), v1);
  // The answered page is gone, and the transaction's page is left out because its waiter is gone,
  // although its session is still live.
  EXPECT_EQ(kinds(), std::vector<std::string>{"metamask_connect " + connect->url});
  // The connect session is now 300 s old and expired. The transaction's is 299 s old and still
  // live, but has no waiter, so the list is empty.
  seconds_ = 300;
  EXPECT_TRUE(bridge->waiting_pages().empty());
}

TEST(BridgeRecords, KindsAreWrittenInOrder) {
  struct Case {
    BridgeKind kind;
    std::string json;
  };
  // The last case also fixes the escaping: quotes are escaped, while "<" and ">" stay as they are.
  const Case cases[] = {
      {MetamaskConnect{412346}, R"({"kind":"metamask_connect","chain_id":412346})"},
      {MetamaskTx{1, "0xf", "0xt", "0x", "0x0"},
       R"({"kind":"metamask_tx","chain_id":1,"from":"0xf","to":"0xt","data":"0x","value":"0x0"})"},
      {MetamaskSign{2, "0xf", "a \"b\" <c>"}, R"({"kind":"metamask_sign","chain_id":2,"from":"0xf","message":"a \"b\" <c>"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_json_text(c.kind).value_or("?"), c.json);
  }
  // The byte 0xff occurs in no valid UTF-8 text, so the writer must refuse instead of emitting
  // broken JSON.
  EXPECT_FALSE(to_json_text(MetamaskSign{2, "0xf", "\xff"}).has_value());
}

TEST(BridgeRecords, ResultsAreReadByTheirTag) {
  struct Case {
    std::string json;
    std::optional<BridgeResult> result;
    std::string error;  // start of the reader's message
  };
  // The second case puts the tag last and adds an unknown key. The fifth uses the kind's name as
  // the key, where only "sig" is accepted.
  const Case cases[] = {
      {R"({"kind":"address","address":"0xA"})", BridgeResult::address("0xA"), ""},
      {R"({"sig":"0xS","junk":[1],"kind":"signature"})", BridgeResult::signature("0xS"), ""},
      {R"({"kind":"tx_hash","hash":"0xH"})", BridgeResult::tx_hash("0xH"), ""},
      {R"({"kind":"error","message":"Cancelled by user"})", BridgeResult::error("Cancelled by user"), ""},
      {R"({"kind":"signature","signature":"0xS"})", std::nullopt, "missing field `sig`"},
      {R"({"address":"0xA"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"hello","address":"0xA"})", std::nullopt, "unknown variant `hello`"},
      {R"({"kind":"address","address":7})", std::nullopt, "invalid type: integer `7`"},
      {R"({"kind":"address","address":"a","address":"b"})", std::nullopt, "duplicate field `address`"},
      {R"({"kind":5,"address":"a"})", std::nullopt, "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = core::read_json_text<BridgeResult>(c.json);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *c.result);
      // Writing the result and reading it back must give an equal value, which ties the two forms
      // together.
      EXPECT_EQ(core::read_json_text<BridgeResult>(to_json_text(*r)).value(), *r);
    } else {
      ASSERT_FALSE(r.has_value());
      // rfind with position 0 can match only at the start, so this compares a prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().display();
    }
  }
  EXPECT_EQ(to_json_text(BridgeResult::address("0xA")), R"({"kind":"address","address":"0xA"})");
}

TEST(BridgeRecords, RedactsTheToken) {
  // Host, port and path stay readable in a log; only the last segment is replaced.
  EXPECT_EQ(redact_page_url("http://localhost:5/bridge/abcdef"), "http://localhost:5/bridge/<redacted>");
}

}  // namespace
}  // namespace velnar::node::metamask_bridge
