/*
 * Keeps the short-lived sessions through which a browser page answers one wallet request, and
 * brings that page up for the user. run ties the steps together: open stores a session under a
 * random token with the sending half of a channel, show starts the browser directly or through a
 * private redirect file, and the coroutine waits on the receiving half. On the HTTP side, visit
 * binds a session to the first browser, admits checks that binding, and complete removes the
 * session and sends the answer. Sessions share one mutex; the port and the page folder have their
 * own.
 */
#include "node/features/metamask_bridge/service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

extern char** environ;

namespace velnar::node::metamask_bridge {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "velnar_node::metamask_bridge";
// Used both to build the page address and to find where the token starts when redacting it, so the
// two cannot drift apart.
constexpr std::string_view kPathPrefix = "/bridge/";

// show builds file names from these and is_page_file_name recognises leftovers by them; changing
// one side alone would leave old files behind.
constexpr std::string_view kPageFilePrefix = "page-";
constexpr std::string_view kPageFileSuffix = ".html";
constexpr std::string_view kTempSuffix = ".tmp";

// `N` random bytes as lower-case hex.
template <std::size_t N>
std::optional<std::string> random_hex() {
  std::array<unsigned char, N> raw{};
  // RAND_bytes returns 1 on success. On failure the caller gets none and must give up, since the
  // buffer would not hold random data.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (unsigned char b : raw) {
    // High half first, so the byte 0x3f becomes "3f".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  // The raw bytes may be a token or a key. A plain memset on an array about to go out of scope
  // could be optimised away; this call is not.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

// 64 hex characters from 32 bytes. Used for the session token and, with a separate draw, for the
// browser key.
std::optional<std::string> new_token() { return random_hex<32>(); }

AppError io_error(int err, const std::filesystem::path& path) {
  return AppError::io(core::IoError::from_errno(err, path.string()));
}

// Whether `name` is a redirect file's, or one's temporary name.
bool is_page_file_name(std::string_view name) {
  // A write that was cut short leaves "page-ab.html.tmp"; dropping the last suffix lets it match
  // like a finished "page-ab.html".
  if (name.ends_with(kTempSuffix)) {
    name.remove_suffix(kTempSuffix.size());
  }
  return name.starts_with(kPageFilePrefix) && name.ends_with(kPageFileSuffix);
}

// The page that sends the browser on to `url` at once, with a link for a
// browser that runs no script. The address holds only URL-safe characters.
std::string redirect_page(std::string_view url) {
  // The address goes unescaped into attributes and into a script string, so it must not contain
  // quotes, backslashes or angle brackets. open builds it from the host, the port and a hex token.
  const std::string u(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + u + "\"><title>MetaMask bridge</title></head>\n"
         "<body><script>location.replace(\"" + u + "\");</script>"
         "<p><a href=\"" + u + "\">Open the MetaMask bridge page</a></p></body></html>\n";
}

// Makes `dir` (0700) or checks that it is a folder of this user that nobody
// else may enter, and makes it so when only its mode is off.
Result<void> make_private_folder(const std::filesystem::path& dir) {
  // An existing entry is no error yet; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return io_error(errno, dir);
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
  // test instead of being judged by its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    return io_error(errno, dir);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return AppError::storage("The bridge's page folder " + dir.string() + " is not a private folder of this user.");
  }
  // 077 covers the group and other bits: 0750 leaves 050 and is tightened to 0700, while 0700
  // leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return io_error(errno, dir);
  }
  return {};
}

// Writes `text` to a new owner-only file `path` through a temporary name and
// a rename. The file lives for minutes and never needs to survive a crash,
// so nothing is synced.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  tmp += kTempSuffix;
  // O_EXCL makes an existing temporary name an error, so the text never goes into a file that
  // somebody else created or still holds open.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return io_error(errno, tmp);
  }
  // The umask can only take bits away from the mode given to open; fchmod sets it to exactly 0600.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // write may accept only part of the text: if 300 of 500 bytes go out, the next turn sends the
  // other 200. An EINTR matches neither branch below and simply tries again.
  for (std::size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) {
      err = errno;
    } else if (n > 0) {
      done += static_cast<std::size_t>(n);
    }
  }
  // close can report a write error of its own, so its result counts, but an earlier error is kept
  // as the cause.
  if (::close(fd) != 0 && err == 0) {
    err = errno;
  }
  // The final name appears only once the content is complete, so the browser cannot load a
  // half-written page.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
  }
  // The temporary file still exists after a failed write or rename, and is removed here. err was
  // saved beforehand, so unlink cannot overwrite it.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return io_error(err, path);
  }
  return {};
}

// An empty path means that there is no file. Errors are ignored because the session and the
// ShownPage both record the same path, and whichever comes second finds the file already gone.
void remove_page_file(const std::filesystem::path& file) {
  if (!file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

// Removes what a run before this one left in `dir`: its sessions are gone.
void remove_stale_pages(const std::filesystem::path& dir) {
  std::error_code ec;
  // With the error_code overload a folder that does not exist yields an empty range, which is
  // normal before the first page is written.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // is_regular_file follows links, so the separate symlink test is what keeps a link to a
    // regular file from being taken for a page.
    if (is_page_file_name(entry.path().filename().string()) && entry.is_regular_file(ec) &&
        !entry.is_symlink(ec)) {
      remove_page_file(entry.path());
    }
  }
}

// Races the session's answer against the deadline. The race runs on a strand:
// Asio's cancellation slots must not fire on one thread while the losing branch
// completes on another.
Task<std::optional<BridgeResult>> race_answer(runtime::MpscReceiver<BridgeResult>& receiver,
                                              std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // The first branch to finish cancels the other, and the variant index follows the order of the
  // operands: 0 is the timer, 1 the receiver.
  auto winner = co_await (timer.async_wait(asio::use_awaitable) || receiver.recv());
  if (winner.index() == 1) {
    co_return std::get<1>(std::move(winner));
  }
  co_return std::nullopt;
}

// Takes the receiver by value so that it lives in this coroutine's frame. race_answer only refers
// to it, so the frame has to last until the race is over; when the frame goes, the receiver goes
// too.
Task<std::optional<BridgeResult>> wait_answer(runtime::MpscReceiver<BridgeResult> receiver,
                                              std::chrono::steady_clock::duration wait) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_answer(receiver, wait);
  auto answer = co_await runtime::on_strand(strand, std::move(race));
  co_return answer;
}

// Both arrays are indexed by the numeric value of BridgeResult::Kind, so their order must follow
// that enum. Index 1, for example, pairs the kind "signature" with the field "sig".
constexpr std::array<std::string_view, 4> kResultKinds = {"address", "signature", "tx_hash", "error"};
constexpr std::array<std::string_view, 4> kResultKeys = {"address", "sig", "hash", "message"};

}  // namespace

// ---- Records ----

std::optional<std::string> to_json_text(const BridgeKind& kind) {
  // ordered_json keeps the order of insertion, so "kind" comes first in the text.
  nlohmann::ordered_json j;
  std::visit(
      [&j](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MetamaskConnect>) {
          j["kind"] = "metamask_connect";
          j["chain_id"] = k.chain_id;
        } else if constexpr (std::is_same_v<K, MetamaskTx>) {
          j["kind"] = "metamask_tx";
          j["chain_id"] = k.chain_id;
          j["from"] = k.from;
          j["to"] = k.to;
          j["data"] = k.data;
          j["value"] = k.value;
        } else {
          // This branch takes whatever is not one of the two types above, so a new alternative in
          // BridgeKind needs a branch of its own before it.
          j["kind"] = "metamask_sign";
          j["chain_id"] = k.chain_id;
          j["from"] = k.from;
          j["message"] = k.message;
        }
      },
      kind);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8.
    return std::nullopt;
  }
}

core::JsonResult<BridgeResult> json_read(const core::JsonValue& value, core::JsonTag<BridgeResult>) {
  core::ObjectReader r(value, "internally tagged enum BridgeResult", 2);
  // A null tag can mean an absent key or a failure the reader has noted. finish tells them apart:
  // the reader's own error wins, and without one the field is reported as missing.
  const core::JsonValue* tag = r.required_value("kind");
  if (tag == nullptr) {
    auto done = r.finish();
    return tl::unexpected(done ? core::JsonError{"missing field `kind`"} : std::move(done).error());
  }
  if (!tag->is_string()) {
    return tl::unexpected(core::invalid_type(*tag, "a string"));
  }
  // The array size stands for "not found", since it is no valid index; the check after the loop
  // depends on it.
  std::size_t index = kResultKinds.size();
  for (std::size_t i = 0; i < kResultKinds.size(); ++i) {
    if (tag->text() == kResultKinds[i]) {
      index = i;
    }
  }
  if (index == kResultKinds.size()) {
    return tl::unexpected(core::JsonError::at(core::unknown_variant(tag->text(), kResultKinds), tag->end()));
  }
  BridgeResult result;
  result.kind = static_cast<BridgeResult::Kind>(index);
  // The field name depends on the kind: "signature" needs "sig", so a record that carries
  // "signature" as its field is refused. An error here shows only through finish, so result must
  // not be used before that check.
  result.value = r.required<std::string>(kResultKeys[index]);
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return result;
}

std::string to_json_text(const BridgeResult& result) {
  const auto index = static_cast<std::size_t>(result.kind);
  nlohmann::ordered_json j;
  j["kind"] = kResultKinds[index];
  j[std::string(kResultKeys[index])] = result.value;
  // Invalid UTF-8 is replaced instead of throwing, so a result always has a text; the request
  // version above returns none in that case.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Opening the browser ----

PageLaunch page_launch_from_environment() {
  // getenv needs a terminated string, hence the copy. Only the exact value "file" selects the
  // redirect file; an unset variable, an empty one or "FILE" gives the direct address.
  const char* text = std::getenv(std::string(kPageLaunchVariable).c_str());
  return text != nullptr && std::string_view(text) == "file" ? PageLaunch::RedirectFile : PageLaunch::Url;
}

ShownPage& ShownPage::operator=(ShownPage&& other) noexcept {
  // Without this test a self-assignment would delete the very file the object is meant to keep.
  // The exchange leaves the source empty, so its destructor removes nothing.
  if (this != &other) {
    remove_page_file(file_);
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

ShownPage::~ShownPage() { remove_page_file(file_); }

Result<void> open_in_system_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return AppError::io(core::IoError::from_errno(errno, "posix_spawn_file_actions_init"));
  }
  // The helper's chatter stays out of the node's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv wants writable char pointers, hence the local strings, which outlive the spawn call. No
  // shell is involved, so the address arrives as a single argument whatever it contains.
  std::string program = "xdg-open";
  std::string argument = url;
  std::array<char*, 3> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  // Returns the error number itself and does not rely on errno. Success means that the helper was
  // started, not that a page appeared: its exit status is dropped below.
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return AppError::io(core::IoError::from_errno(rc, "xdg-open"));
  }
  // Reaped on a thread of its own so that the caller never waits for the
  // browser and no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Keeps everything up to and including "/bridge/" and replaces the rest, so "/bridge/ab12" loses
// "ab12". A text without that prefix comes back unchanged, so a bare token must not be passed in.
std::string redact_page_url(std::string_view url) {
  const auto at = url.find(kPathPrefix);
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, at + kPathPrefix.size())) + "<redacted>";
}

// ---- Sessions ----

std::shared_ptr<BridgeService> BridgeService::build(BridgeOptions options) {
  return std::make_shared<BridgeService>(std::move(options));
}

// Only a configured folder can hold pages from an earlier run; the folder that page_folder makes
// itself has a new name every time.
BridgeService::BridgeService(BridgeOptions options) : options_(std::move(options)) {
  if (options_.launch == PageLaunch::RedirectFile && !options_.page_dir.empty()) {
    remove_stale_pages(options_.page_dir);
  }
}

BridgeService::~BridgeService() {
  // Runs without the lock, so no other thread may still be using the service.
  for (const auto& [token, session] : sessions_) {
    remove_page_file(session.page_file);
  }
  // A configured folder belongs to the configuration and stays; only one made by mkdtemp is
  // removed as a whole.
  if (own_page_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(page_dir_, ignored);
  }
}

Result<std::filesystem::path> BridgeService::page_folder() {
  // The lock covers the check and the creation, so two first calls cannot make two folders. On
  // failure page_dir_ stays empty and the next call tries again.
  std::lock_guard lock(page_dir_mutex_);
  if (!page_dir_.empty()) {
    return page_dir_;
  }
  if (!options_.page_dir.empty()) {
    VELNAR_TRY(make_private_folder(options_.page_dir));
    page_dir_ = options_.page_dir;
    return page_dir_;
  }
  // mkdtemp makes the folder 0700 under a name nobody could take first.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // A relative or empty XDG_RUNTIME_DIR is ignored, since the result would depend on the working
  // directory.
  const std::filesystem::path base = runtime_dir != nullptr && *runtime_dir == '/'
                                         ? std::filesystem::path(runtime_dir)
                                         : std::filesystem::temp_directory_path(ec);
  std::string pattern = (base / "velnar-bridge-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return io_error(errno, pattern);
  }
  page_dir_ = pattern;
  own_page_dir_ = true;
  return page_dir_;
}

void BridgeService::set_port(std::uint16_t port) {
  std::lock_guard lock(port_mutex_);
  port_ = port;
}

std::uint16_t BridgeService::port() const {
  std::lock_guard lock(port_mutex_);
  return port_;
}

bool BridgeService::expired(const Session& session, std::chrono::steady_clock::time_point now) const {
  // An age equal to the lifetime already counts as expired: with 300 s, a session opened at 0 is
  // refused at 300.
  return now - session.created >= options_.session_lifetime;
}

Result<OpenedSession> BridgeService::open(BridgeKind request) {
  // The port lock is released before the session lock is taken: never both.
  const std::uint16_t port = this->port();
  // Port 0 means that the server has not announced its port yet, so no usable address could be
  // built.
  if (port == 0) {
    return AppError::rule(ErrorCode::NotReady, kBridgeNotRunning);
  }
  auto token = new_token();
  if (!token) {
    return AppError::rule(ErrorCode::Crypto, "The system's random source failed.");
  }
  auto [sender, receiver] = runtime::make_mpsc<BridgeResult>();
  std::string url = "http://" + std::string(kPageHost) + ":" + std::to_string(port) + std::string(kPathPrefix) + *token;
  // Collects expired sessions under the lock so that their files and channels can be dealt with
  // after it is released.
  std::vector<Session> purged;
  {
    std::lock_guard lock(sessions_mutex_);
    const auto now = options_.monotonic_now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Expired sessions stay in the map until the next open or a late complete. The lookups that
      // serve a page therefore test expiry themselves.
      if (expired(it->second, now)) {
        purged.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    // The two empty fields are the browser key and the page file, filled in later by visit and
    // show.
    sessions_.emplace(*token, Session{std::move(sender), std::move(request), now, {}, {}, url});
  }
  // Called after the lock is released, here and in complete, so that code reached from it may take
  // the sessions lock itself.
  changed();
  // `purged` drops its senders here, outside the lock: their waiters see the
  // channel closed.
  for (const Session& gone : purged) {
    remove_page_file(gone.page_file);
  }
  purged.clear();
  return OpenedSession{std::move(url), std::move(receiver), *token};
}

// The returned ShownPage owns the redirect file, which disappears with it, so the caller must hold
// it for as long as the browser may need to read the file.
Result<ShownPage> BridgeService::show(const OpenedSession& opened, const BrowserOpener& opener) {
  if (options_.launch == PageLaunch::Url) {
    VELNAR_TRY(opener(opened.url));
    return ShownPage{};
  }
  VELNAR_TRY_ASSIGN(const std::filesystem::path dir, page_folder());
  // The name is fresh and tells nothing of the token.
  const auto name = random_hex<16>();
  if (!name) {
    return AppError::rule(ErrorCode::Crypto, "The system's random source failed.");
  }
  // Created before the file is written, so each failing return from here on removes whatever
  // exists under that name.
  ShownPage page(dir / (std::string(kPageFilePrefix) + *name + std::string(kPageFileSuffix)));
  VELNAR_TRY(write_private_file(page.file(), redirect_page(opened.url)));
  {
    // The session learns the path so that complete can delete the file as soon as the answer
    // arrives. If the session is already gone, the ShownPage alone takes care of it.
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(opened.token);
    if (it != sessions_.end()) {
      it->second.page_file = page.file();
    }
  }
  // On failure `page` takes its file with it.
  VELNAR_TRY(opener(page.file().string()));
  return page;
}

std::optional<BridgeKind> BridgeService::session(std::string_view token) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || !it->second.sender || expired(it->second, options_.monotonic_now())) {
    return std::nullopt;
  }
  // Returns a copy made under the lock, since the stored request may be erased right after it is
  // released.
  return it->second.request;
}

PageVisit BridgeService::visit(std::string_view token, std::optional<std::string_view> browser_key) {
  // Drawn before the lock; unused unless this is the first load.
  const auto fresh = new_token();
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || !it->second.sender || expired(it->second, options_.monotonic_now())) {
    return {};
  }
  Session& s = it->second;
  // Testing and setting the key under one lock means that of two simultaneous first loads exactly
  // one becomes the owner.
  if (s.browser_key.empty()) {
    // A failed random draw matters only here; a reload by the owner does not need the fresh value.
    if (!fresh) {
      return {};
    }
    s.browser_key = *fresh;
    return {PageVisit::Outcome::First, s.request, *fresh};
  }
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // first. Its running time does not depend on where the keys differ.
  if (browser_key && browser_key->size() == s.browser_key.size() &&
      CRYPTO_memcmp(browser_key->data(), s.browser_key.data(), s.browser_key.size()) == 0) {
    return {PageVisit::Outcome::Again, s.request, {}};
  }
  // The request is left out, so the caller has nothing of it to show to the other browser.
  return {PageVisit::Outcome::OtherBrowser, std::nullopt, {}};
}

// Answers only whether the key belongs to the session, and is false when the page was never
// loaded. It does not look at expiry; complete does that when the result comes in.
bool BridgeService::admits(std::string_view token, std::optional<std::string_view> browser_key) const {
  if (!browser_key) {
    return false;
  }
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.browser_key.empty()) {
    return false;
  }
  const std::string& key = it->second.browser_key;
  return browser_key->size() == key.size() && CRYPTO_memcmp(browser_key->data(), key.data(), key.size()) == 0;
}

std::vector<WaitingPage> BridgeService::waiting_pages() const {
  std::vector<std::pair<std::chrono::steady_clock::time_point, WaitingPage>> found;
  {
    std::lock_guard lock(sessions_mutex_);
    const auto now = options_.monotonic_now();
    for (const auto& [token, s] : sessions_) {
      // A page is listed only while somebody still waits for its answer, so a session whose run
      // has timed out drops out before it expires.
      if (s.sender && s.sender->receiver_alive() && !expired(s, now)) {
        // Indexed by the position of the alternative in BridgeKind, so the order here must match
        // the variant.
        static constexpr std::array<std::string_view, 3> kKinds = {"metamask_connect", "metamask_tx",
                                                                   "metamask_sign"};
        found.push_back({s.created, WaitingPage{std::string(kKinds[s.request.index()]), s.url}});
      }
    }
  }
  // Oldest first. This works on copies, so the lock is already free while sorting.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WaitingPage> out;
  out.reserve(found.size());
  for (auto& [created, page] : found) {
    out.push_back(std::move(page));
  }
  return out;
}

// Taking the session out of the map and sending happen under one lock, so of two posts at the same
// time one delivers and the other finds nothing. It does not check the browser key; the caller has
// to ask admits first.
bool BridgeService::complete(std::string_view token, BridgeResult result) {
  std::optional<Session> taken;
  bool delivered = false;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) {
      return false;
    }
    taken.emplace(std::move(it->second));
    sessions_.erase(it);
    // An expired session has been erased all the same: the late answer is dropped and the caller
    // gets false.
    if (!expired(*taken, options_.monotonic_now()) && taken->sender) {
      // Sending never blocks.
      delivered = taken->sender->send(std::move(result));
    }
  }
  // The session is used: its redirect file has served.
  remove_page_file(taken->page_file);
  changed();
  return delivered;
}

// Counts what the map holds, including expired sessions that no open has cleared yet.
std::size_t BridgeService::stored_sessions() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

Task<Result<BridgeResult>> BridgeService::run(BridgeKind request) {
  VELNAR_CO_TRY_ASSIGN(auto opened, open(std::move(request)));
  // Held until the wait ends, whichever way: then its redirect file goes.
  Result<ShownPage> shown = show(opened, options_.opener);
  // Not an end to the request: the session is live and the user can still open the address by
  // hand, so the wait goes on.
  if (!shown) {
    // The token is the page's only credential: it never goes into the log.
    log::info(kTarget, "không mở được trình duyệt; người dùng tự mở đường dẫn",
              {{"error", shown.error()}, {"url", redact_page_url(opened.url)}});
  }
  // The receiver moves into the awaited coroutine and is destroyed with it at the end of this
  // statement, which is why changed is called only afterwards.
  auto answer = co_await wait_answer(std::move(opened.receiver), options_.result_wait);
  // The receiver is gone: the page no longer waits.
  changed();
  // The session may still be in the map at this point; a later open clears it once it has expired.
  if (!answer) {
    co_return AppError::rule(ErrorCode::NotReady, kBridgeTimedOut);
  }
  // An error reported by the page becomes a failed result with the page's own text, so a
  // successful return never carries the Error kind.
  if (answer->kind == BridgeResult::Kind::Error) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::move(answer->value));
  }
  co_return std::move(*answer);
}

}  // namespace velnar::node::metamask_bridge
