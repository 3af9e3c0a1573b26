/*
 * Checks the embedded file table alone, then the real window against an X display. In the window
 * tests the test thread runs the App's main loop while a checker thread drives the page, posting
 * scripts to the loop and waiting on futures for their values. The checker stores what it saw in a
 * map, ends the loop with exit(0), and is joined before the expectations read that map. The first
 * window test covers the page policy, the bridge, events and dialogs; the second repeats late
 * replies, menus and reloads, then kills the web process. An App must be created and its handlers
 * set before run() starts.
 */
#include "desktop/lib/app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/assets/assets.hpp"
#include "desktop/ipc/handler.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/ipc/testing/fake_platform.hpp"
#include "desktop/ipc/webview_sink.hpp"
#include "desktop/lib/testing/fixture_table.hpp"
#include "desktop/lib/testing/net_wm_icon.hpp"
#include "desktop/lib/testing/shell_output.hpp"
#include "desktop/lib/testing/xvfb.hpp"
#include "node/shared/runtime/runtime.hpp"

namespace velnar::desktop::lib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk for the comparison. A file that cannot be opened
// yields an empty string.
std::string read_source(const std::string& name) {
  std::ifstream in(fs::path(VELNAR_SOURCE_DIR) / "desktop/lib/testing/fixture" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::shell_output;

TEST(AssetTable, RowsDecodeToTheirSourcesAndUnknownPathsFindNothing) {
  const auto& table = assets::fixture_table();
  for (std::string name : {"index.html", "app.js", "style.css"}) {
    SCOPED_TRACE(name);
    // Table paths begin with a slash, while the source files are named without one.
    auto bytes = table.read("/" + name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, read_source(name));
  }
  EXPECT_FALSE(table.read("/missing.js"));
  // Lookups are exact: a path without its leading slash and one in another case both find nothing.
  EXPECT_FALSE(table.read("index.html"));
  EXPECT_FALSE(table.read("/INDEX.HTML"));
  EXPECT_EQ(table.find("/app.js")->mime, "text/javascript; charset=utf-8");
  // One file hash, one inline-script hash for the page, none for other paths.
  EXPECT_EQ(table.hashes_for("/index.html").size(), 2u);
  EXPECT_EQ(table.hashes_for("/app.js").size(), 1u);
  const std::string policy = table.policy_for("/index.html");
  // rfind with position 0 matches at the start or not at all, so this checks that the policy
  // begins with this text.
  EXPECT_EQ(policy.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << policy;
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
                        "connect-src 'self' ipc: http://ipc.localhost"),
            std::string::npos);
}

// The window runs on this thread; a checker thread drives the page through
// evaluate() and ends the loop. GTK allows one such app per process.
class WindowTest : public ::testing::Test {
 protected:
  // The window over the fixture files.
  void open_window() {
    // A fatal assertion leaves just this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(testing::ensure_display().empty()) << "no X server (Xvfb) available";
    // The container has no user namespaces for WebKit's sandbox; tests only.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    AppOptions options;
    options.window = WindowOptions{"Velnar Node", 1200, 720, 1100, 619};
    options.files = &assets::fixture_table();
    auto created = App::create(options);
    ASSERT_TRUE(created) << created.error();
    // The App is kept by the fixture, so it outlives the main loop and the checker thread of the
    // test.
    app_ = *created;
  }
  // Evaluates `script` in the page from the checker thread.
  std::string eval(const std::string& script) {
    // The promise is shared because an answer may arrive after the wait below has given up, when
    // the locals of this call are gone. Do not call this on the window's thread: it would block
    // the loop that has to run the script.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    app_->post([this, script, done] {
      app_->evaluate(script, [done](tl::expected<std::string, std::string> r) {
        // A failed script comes back as text starting with "error: ", so it shows up in the
        // expectation that compares it.
        done->set_value(r ? *r : "error: " + r.error());
      });
    });
    if (answer.wait_for(10s) != std::future_status::ready) {
      return "timeout";
    }
    return answer.get();
  }
  // Polls `expression` until it is not "null"/undefined or 10 s pass.
  std::string poll(const std::string& expression) {
    // 200 tries with a sleep of 50 ms give 10 s of waiting, plus the time the evaluations take.
    // The wrapper turns undefined into null. Error texts and "timeout" differ from "null" and so
    // end the polling as well.
    for (int i = 0; i < 200; ++i) {
      auto v = eval("(() => { const v = " + expression + "; return v === undefined ? null : v; })()");
      if (v != "null") {
        return v;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "null";
  }

  // The value of `fn` run on the window's thread.
  template <typename F>
  auto on_main(F fn) {
    // Waits without a limit, so it must be called off the window's thread and while the loop is
    // running. fn has to return a value, because its result is passed to set_value.
    auto done = std::make_shared<std::promise<decltype(fn())>>();
    auto answer = done->get_future();
    app_->post([fn, done] { done->set_value(fn()); });
    return answer.get();
  }

  // At this size the icon takes 4 * 32 * 32 = 4096 bytes.
  static constexpr int kIconSize = 32;
  std::shared_ptr<App> app_;
};

TEST_F(WindowTest, TheFixturePageRunsUnderItsPolicyAndTalksToTheBridge) {
  ASSERT_FALSE(testing::ensure_display().empty()) << "no X server (Xvfb) available";
  // The container has no user namespaces for WebKit's sandbox; tests only.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

  // Developer tools follow their variable only in builds made for test automation.
  ::setenv(std::string(kDevtoolsVariable).c_str(), "1", 1);
#ifdef VELNAR_TEST_AUTOMATION
  constexpr bool kDevtoolsBuiltIn = true;
#else
  constexpr bool kDevtoolsBuiltIn = false;
#endif

  node::runtime::Runtime runtime(2);
  AppOptions options;
  // An icon whose every pixel differs, so that a swapped channel or row shows.
  std::vector<unsigned char> icon(4 * kIconSize * kIconSize);
  // Every fourth byte is alpha, running from 128 to 128 + 4095 / 32 = 255, so it fits a byte
  // without wrapping. The colour bytes wrap modulo 256. The first pixel is 0, 7, 14, 128 and the
  // second 28, 35, 42, 128.
  for (std::size_t i = 0; i < icon.size(); ++i) {
    icon[i] = static_cast<unsigned char>(i % 4 == 3 ? 128 + i / 32 : i * 7 + i / 128);
  }
  options.window = WindowOptions{"Velnar Node", 1200, 720, 1100, 619, icon, kIconSize};
  options.files = &assets::fixture_table();
  auto created = App::create(options);
  ASSERT_TRUE(created) << created.error();
  app_ = *created;
  ::unsetenv(std::string(kDevtoolsVariable).c_str());
  // The variable was already removed, so this also shows that create() had fixed the setting.
  EXPECT_EQ(app_->developer_tools(), kDevtoolsBuiltIn);

  auto [tx, rx] = node::runtime::make_watch(ipc::Boot::ready(nullptr));
  auto shell = std::make_shared<ipc::Shell>(std::move(rx));
  ipc::testing::FakeRunner runner;
  shell->executor = runtime.executor();
  shell->runner = runner.runner();
  auto sink = std::make_shared<ipc::WebviewSink>(app_);
  shell->sink = sink;
  app_->manage(shell);
  // The shell is looked up in the App's registry for each command, which exercises manage() and
  // state() as well.
  app_->set_invoke_handler([this](ipc::Invocation inv) {
    return ipc::handler(app_->state<ipc::Shell>(), std::move(inv));
  });
  int exit_requests = 0;
  // Returning false lets the request through; the count shows how often the hook was asked.
  app_->set_exit_hook([&exit_requests] {
    ++exit_requests;
    return false;
  });
  // A promise can be set just once, so the flag keeps a later page load from setting it again,
  // which would throw.
  std::promise<void> loaded;
  bool once = false;
  app_->on_loaded([&](std::string) {
    if (!once) {
      once = true;
      loaded.set_value();
    }
  });

  // Written by the checker thread and read by the test thread after join(), so it needs no lock.
  std::map<std::string, std::string> seen;
  std::thread checker([&] {
    // Without a loaded page the checker still has to call exit, or run() below would not return.
    if (loaded.get_future().wait_for(30s) != std::future_status::ready) {
      seen["loaded"] = "no";
      app_->exit(0);
      return;
    }
    seen["loaded"] = "yes";
    seen["geometry"] = shell_output("xdotool search --name '^Velnar Node$' getwindowgeometry 2>&1");
    // The window id is fetched on the window's thread, because it comes from a GTK call.
    seen["icon"] = shell_output("xprop -id " + std::to_string(on_main([this] { return app_->native_window_id(); })) +
                                " -notype 32c _NET_WM_ICON 2>&1");
    seen["inline"] = eval("window.__inline_ran === true");
    seen["file"] = eval("window.__file_ran === true");
    seen["style"] = eval("getComputedStyle(document.getElementById('inline-style')).color");
    seen["sheet"] = eval("getComputedStyle(document.body).backgroundColor");
    seen["image"] = eval("document.getElementById('data-img').naturalWidth");
    // The flag is cleared first because the page's own inline script had set it. The added script
    // is not covered by a hash in the policy, so it must not run and the flag stays false.
    seen["changed"] = eval(
        "(() => { window.__inline_ran = false; const s = document.createElement('script');"
        " s.textContent = 'window.__inline_ran = true; '; document.body.appendChild(s); return window.__inline_ran; })()");
    seen["eval"] = eval("(() => { try { return eval('\"ran\"'); } catch (e) { return 'blocked'; } })()");
    // evaluate() does not wait for promises. The script stores its outcome on window instead, and
    // poll reads it from there; the checks below work the same way.
    eval("fetch('http://127.0.0.1:1/x').then(() => { window.__fetch = 'ok'; }, () => { window.__fetch = 'blocked'; })");
    seen["fetch"] = poll("window.__fetch");
    // The path has no extension and no row of its own, so serve answers with the index page:
    // status 200 and an HTML type.
    eval("fetch('/rent').then(r => { window.__route = r.status + ' ' + r.headers.get('content-type'); })");
    seen["route"] = poll("window.__route");
    // With an extension there is no fallback. The fetch itself succeeds and carries the 404.
    eval("fetch('/missing.js').then(r => { window.__missing = r.status; }, e => { window.__missing = 'failed'; })");
    seen["missing"] = poll("window.__missing");
    // The inline script, the eval and the fetch above should each be refused. The fetch would fail
    // without a policy too, as no server is expected at that port, so the reported connect-src
    // violation is what shows that the policy stopped it.
    seen["violations"] = poll("window.__violations.length >= 3 ? window.__violations.join(' ') : null");
    eval("window.__VELNAR_IPC__.invoke('get_status', {}).then(r => { window.__status = JSON.stringify(r); })");
    seen["invoke"] = poll("window.__status");
    eval("window.__VELNAR_IPC__.invoke('no_such_command', {}).then(r => { window.__unknown = 'resolved'; },"
         " e => { window.__unknown = typeof e + ': ' + e; })");
    // The stored text begins with the type of the rejection, which shows that the bridge passes on
    // a plain string and not an Error object.
    seen["unknown"] = poll("window.__unknown");
    // Posted past the client: a NUL byte neither shortens a name nor ends the arguments.
    eval("window.webkit.messageHandlers.velnar.postMessage({cmd: 'get_status\\u0000x', args: '{}'})"
         ".then(r => { window.__nul_name = 'resolved'; }, e => { window.__nul_name = String(e); })");
    // js_text keeps the NUL and the x after it, so the name differs from get_status and must not
    // run as that command.
    seen["nul name"] = poll("window.__nul_name");
    eval("window.webkit.messageHandlers.velnar.postMessage({cmd: 'list_files',"
         " args: '{\"req\":{\"query\":\"a\"}}\\u0000{\"req\":null}'})"
         ".then(r => { window.__nul_args = 'resolved'; }, e => { window.__nul_args = String(e); })");
    // Cut at the NUL, these arguments would be valid JSON. Kept whole, they have text after the
    // first object, which the parser reports.
    seen["nul args"] = poll("window.__nul_args");
    // An event from a runtime thread, with text that would break a spliced script.
    auto task = [](std::shared_ptr<ipc::WebviewSink> s) -> node::Task<void> {
      // The three values are a closing script tag, the quote characters with a backslash, and the
      // Unicode line separators. The sink is a parameter and not a capture, since parameters are
      // copied into the coroutine's frame while captures would go away with the temporary lambda.
      s->emit("node://status", nlohmann::json{{"t", "</script><script>window.__pwned = 1</script>"},
                                              {"q", "\"'`\\"},
                                              {"ls", "a\u2028b\u2029c"}});
      co_return;
    }(sink);
    boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::detached);
    seen["event"] = poll("window.__events.length ? JSON.stringify(window.__events) : null");
    seen["pwned"] = eval("window.__pwned === undefined");
    eval("location.href = 'http://127.0.0.1:1/elsewhere'");
    // A refused navigation sends the page no signal, so the test allows it some time before
    // reading the address.
    std::this_thread::sleep_for(500ms);
    seen["location"] = eval("location.href");
    // The native chooser closed with Escape answers nothing chosen.
    auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
    // The chooser may be opened from this thread because GtkDialogs posts the work to the window's
    // loop. The promise is shared so that a late answer still finds it.
    auto chosen_answer = chosen->get_future();
    app_->dialogs().choose(PickKind::File, [chosen](std::optional<std::string> path) { chosen->set_value(path); });
    // Escape to every visible window but the main one, until the chooser answers.
    for (int i = 0; i < 50 && chosen_answer.wait_for(100ms) != std::future_status::ready; ++i) {
      shell_output("for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do "
                   "[ \"$(xdotool getwindowname $w)\" = 'Velnar Node' ] || "
                   "xdotool windowfocus --sync $w key --window $w Escape; done 2>/dev/null");
    }
    // If no answer comes, the key is left out and the comparison with "none" fails, so the test
    // does not hang.
    if (chosen_answer.wait_for(5s) == std::future_status::ready) {
      seen["escape"] = chosen_answer.get() ? "chosen" : "none";
    }
    const char* shot = std::getenv("VELNAR_SCREENSHOT");
    // A path in this variable saves a picture of the whole display, which helps when a check fails
    // on a machine without a screen.
    if (shot != nullptr) {
      shell_output(std::string("import -window root ") + shot + " 2>&1");
    }
    app_->exit(0);
  });
  // Blocks the test thread in the GTK loop until the checker's exit(0) passes the hook. The join
  // comes before any value is read.
  const int status = app_->run();
  checker.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exit_requests, 1);

  // Fatal, because without a loaded page the other keys were not filled in.
  ASSERT_EQ(seen["loaded"], "yes");
  EXPECT_NE(seen["geometry"].find("Geometry: 1200x720"), std::string::npos) << seen["geometry"];
  // Compares each pixel as the X server reports it, so a wrong row length or channel order in
  // set_icon would show here.
  EXPECT_EQ(seen["icon"], testing::net_wm_icon_text(icon, kIconSize));
  EXPECT_EQ(seen["inline"], "true");
  EXPECT_EQ(seen["file"], "true");
  // The inner quotes are part of the value: evaluate returns JSON text, and a string keeps its
  // quotes there.
  EXPECT_EQ(seen["style"], "\"rgb(1, 2, 3)\"");
  EXPECT_EQ(seen["sheet"], "\"rgb(10, 20, 30)\"");
  EXPECT_EQ(seen["image"], "1");
  EXPECT_EQ(seen["changed"], "false");
  EXPECT_EQ(seen["eval"], "\"blocked\"");
  EXPECT_EQ(seen["fetch"], "\"blocked\"");
  EXPECT_EQ(seen["route"], "\"200 text/html; charset=utf-8\"");
  EXPECT_EQ(seen["missing"], "404");
  EXPECT_NE(seen["violations"].find("script-src"), std::string::npos) << seen["violations"];
  EXPECT_NE(seen["violations"].find("connect-src"), std::string::npos) << seen["violations"];
  // Quoted twice: the page stored the envelope as a JSON string, and evaluate encoded that string
  // again.
  EXPECT_EQ(seen["invoke"], "\"{\\\"ok\\\":{\\\"cmd\\\":\\\"get_status\\\"}}\"");
  EXPECT_EQ(seen["unknown"], "\"string: command no_such_command not found\"");
  EXPECT_NE(seen["nul name"], "\"resolved\"");
  EXPECT_NE(seen["nul args"].find("trailing characters"), std::string::npos) << seen["nul args"];
  // Only the one get_status of the page reached the node.
  ASSERT_EQ(runner.seen().size(), 1u);
  EXPECT_EQ(runner.seen()[0].cmd, "get_status");
  ASSERT_NE(seen["event"], "null");
  // Parsed twice for the same reason: the outer parse gives the string made by JSON.stringify, the
  // inner one the list of events.
  auto events = nlohmann::json::parse(nlohmann::json::parse(seen["event"]).get<std::string>());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "node://status");
  EXPECT_EQ(events[0]["payload"]["t"], "</script><script>window.__pwned = 1</script>");
  EXPECT_EQ(events[0]["payload"]["q"], "\"'`\\");
  EXPECT_EQ(events[0]["payload"]["ls"], "a\u2028b\u2029c");
  EXPECT_EQ(seen["pwned"], "true");
  // The refused navigation left the view at its start address.
  EXPECT_EQ(seen["location"], "\"velnar://app/\"");
  EXPECT_EQ(seen["escape"], "none");
}

// Records the messages the window shows; the chooser answers nothing chosen.
class RecordingDialogs final : public Dialogs {
 public:
  // The lock lets messages be recorded on one thread while another asks for them through seen().
  void show_error(std::string title, std::string text) override {
    std::lock_guard lock(mutex);
    shown.push_back(title + ": " + text);
  }
  // Answers at once on the calling thread, unlike the GTK chooser, which answers later from the
  // main loop.
  void choose(PickKind, std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> shown;
};

// The process ids of this process's children named like WebKit's web process.
std::vector<pid_t> web_processes() {
  // Reads Linux's /proc and returns direct children only. An empty list can also mean that /proc
  // could not be opened.
  std::vector<pid_t> out;
  const std::string parent = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return out;
  }
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    // Entries of /proc that are not process ids are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    // A process may end between the listing and the read. Its line is then empty, has no
    // parentheses and is passed over.
    if (close == std::string::npos || open == std::string::npos) {
      continue;
    }
    // Skips the bracket and the blank after it. For "42 (WebKitWebProces) S 7" the rest is "S 7",
    // which gives state S and parent 7.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    // Linux keeps at most 15 characters of a process name, so the last s of WebKitWebProcess is
    // missing.
    if (ppid == parent && line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) == 0) {
      out.push_back(static_cast<pid_t>(std::stoi(pid)));
    }
  }
  ::closedir(proc);
  return out;
}

// Bursts of commands answered late from the runtime's threads while the
// page's drop-down menu opens and closes and the page reloads under them: the
// sequence a renter goes through from onboarding to the order dialog's
// providers menu, many times over. Then the web process is killed: the window
// says so and loads its page again.
TEST_F(WindowTest, LateRepliesMenusAndReloadsNeverCrashTheWindowAndADeadPageComesBack) {
  constexpr int kRounds = 24;
  constexpr int kBurst = 20;
  node::runtime::Runtime runtime(2);
  ASSERT_NO_FATAL_FAILURE(open_window());
  // Set before the loop starts, so the message about the dead page is recorded for the check at
  // the end and opens no dialog.
  auto dialogs = std::make_shared<RecordingDialogs>();
  app_->set_dialogs(dialogs);

  auto [tx, rx] = node::runtime::make_watch(ipc::Boot::ready(nullptr));
  auto shell = std::make_shared<ipc::Shell>(std::move(rx));
  ipc::testing::FakeRunner runner;
  // Answers come 0 to 30 ms late, in any order.
  runner.answer = [](const std::string& cmd) {
    // One generator per thread needs no lock, and seeding it with the thread id gives the threads
    // different sequences. The remainder of 31 yields delays from 0 to 30 ms.
    thread_local std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 31));
    return node::Result<nlohmann::json>(nlohmann::json{{"cmd", cmd}});
  };
  shell->executor = runtime.executor();
  shell->runner = runner.runner();
  shell->sink = std::make_shared<ipc::WebviewSink>(app_);
  app_->manage(shell);
  app_->set_invoke_handler([this](ipc::Invocation inv) { return ipc::handler(app_->state<ipc::Shell>(), std::move(inv)); });
  app_->set_exit_hook([] { return false; });
  std::mutex mutex;
  std::condition_variable changed;
  int loads = 0;
  app_->on_loaded([&](std::string) {
    {
      std::lock_guard lock(mutex);
      ++loads;
    }
    changed.notify_all();
  });
  // Takes the total number of loads since the start, not how many more to wait for, so a load that
  // finished before the call is still counted.
  const auto wait_loads = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return loads >= count; });
  };

  std::map<std::string, std::string> seen;
  int menus = 0;
  int opened = 0;
  const auto top_windows = [] {
    // The count stands before " children:" on its own line. For "     7 children:" the text from
    // the line start is "     7", which atoi reads as 7. Output without that phrase, such as an
    // error, gives 0.
    const std::string tree = shell_output("xwininfo -root -children 2>&1");
    const auto at = tree.find(" children:");
    const auto start = tree.rfind('\n', at);
    return at == std::string::npos ? 0 : std::atoi(tree.substr(start + 1, at - start - 1).c_str());
  };
  std::thread checker([&] {
    if (!wait_loads(1)) {
      seen["loaded"] = "no";
      app_->exit(0);
      return;
    }
    seen["loaded"] = "yes";
    const std::string window = std::to_string(app_->native_window_id());
    // With 20 commands, the ten odd ones ask for get_status and the ten even ones for quote_order.
    // The script returns true without waiting, so eval comes back while the answers are still due.
    const std::string burst =
        "(() => { window.__answered = window.__answered || 0; for (let i = 0; i < " + std::to_string(kBurst) +
        "; i++) window.__VELNAR_IPC__.invoke(i % 2 ? 'get_status' : 'quote_order', { req: { i } })"
        ".then(() => { window.__answered++; }, () => {}); return true; })()";
    // Starts at 1 because the first load has already been counted.
    int expected_loads = 1;
    for (int round = 0; round < kRounds; ++round) {
      eval(burst);
      // Rounds 5, 11, 17 and 23 reload the page. The other 20 open the menu.
      if (round % 6 == 5) {
        // The page goes while its answers are still on their way.
        eval("location.reload()");
        // Raised before the wait, since wait_loads compares against the running total.
        ++expected_loads;
        if (!wait_loads(expected_loads)) {
          seen["reload"] = "timeout at round " + std::to_string(round);
          break;
        }
        continue;
      }
      // Taken before the click, so that one more top-level window means the menu has opened.
      const int before = top_windows();
      // The centre of the element in page coordinates. They serve as window coordinates too,
      // because the view is the window's one child and fills it.
      const auto at = nlohmann::json::parse(eval(
          "(() => { const r = document.getElementById('providers').getBoundingClientRect();"
          " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()"));
      shell_output("xdotool mousemove --window " + window + " " + std::to_string(at[0].get<int>()) + " " +
                   std::to_string(at[1].get<int>()) + " click 1 2>&1");
      // The menu is a window of its own while it is open; a busy machine may take a while to map it.
      bool shown = false;
      for (const auto until = std::chrono::steady_clock::now() + 10s; !shown && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(40ms);
        shown = top_windows() > before;
      }
      // A menu that did not open is counted and not fatal here; the comparison with menus at the
      // end reports it.
      opened += shown ? 1 : 0;
      // A second burst while the menu is open, followed by a pause so that answers can arrive
      // before it closes.
      eval(burst);
      std::this_thread::sleep_for(80ms);
      // The menu has to close before the next round, or its window would be part of that round's
      // starting count.
      shell_output("xdotool key Escape 2>&1");
      ++menus;
    }
    // Shows that the bridge still answers after all the rounds, before the web process is killed.
    eval("window.__VELNAR_IPC__.invoke('get_status', {}).then(r => { window.__last = JSON.stringify(r); })");
    seen["after"] = poll("window.__last");

    // The web process dies: the window says so and shows its page again.
    const std::vector<pid_t> web = web_processes();
    seen["web processes"] = std::to_string(web.size());
    for (const pid_t pid : web) {
      ::kill(pid, SIGKILL);
    }
    // The window's handler for a dead web process reloads the page, which adds one load to the
    // total.
    ++expected_loads;
    seen["reloaded"] = wait_loads(expected_loads) ? "yes" : "no";
    // The reloaded page has a new window object, so this also shows that the bridge script was
    // injected again.
    eval("window.__VELNAR_IPC__.invoke('get_status', {}).then(r => { window.__again = JSON.stringify(r); })");
    seen["again"] = poll("window.__again");
    app_->exit(0);
  });
  const int status = app_->run();
  checker.join();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(seen["loaded"], "yes");
  // Reading a key that was not set gives an empty string, so this passes when no reload timed out.
  EXPECT_EQ(seen["reload"], "");
  // 24 rounds less 24 / 6 = 4 reloads leave 20 menus.
  EXPECT_EQ(menus, kRounds - kRounds / 6);
  EXPECT_EQ(opened, menus);
  EXPECT_EQ(seen["after"], "\"{\\\"ok\\\":{\\\"cmd\\\":\\\"get_status\\\"}}\"");
  EXPECT_EQ(seen["web processes"], "1");
  EXPECT_EQ(seen["reloaded"], "yes");
  EXPECT_EQ(seen["again"], "\"{\\\"ok\\\":{\\\"cmd\\\":\\\"get_status\\\"}}\"");
  // Exactly one message is expected: the reloads asked for by the page must not report anything,
  // and the killed process reports once. The title is the one given to the window.
  EXPECT_EQ(dialogs->seen(), std::vector<std::string>{"Velnar Node: " + std::string(kPageReloaded)});
  // Every command of the bursts around the menus reached the node.
  EXPECT_GE(runner.seen().size(), static_cast<std::size_t>(2 * kBurst * menus));
}

}  // namespace
}  // namespace velnar::desktop::lib
