// The MetaMask bridge: one-time sessions that a page in the system browser
// answers (BridgeService), the request and result records, and the sender
// that routes the node's transactions and signatures through MetaMask
// (BridgeTxSender). Every type here is safe to share between tasks: the
// session map and the port have one lock each, never held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/eth_rpc.hpp"
#include "node/shared/integrations/chain/tx_sender.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::metamask_bridge {

// The host of the page links: the address the control server listens on, so a
// browser that tries IPv6 first for "localhost" cannot meet a process on [::1].
inline constexpr std::string_view kPageHost = "127.0.0.1";
inline constexpr const char* kBridgeNotRunning = "The local MetaMask bridge is not running yet.";
inline constexpr const char* kBridgeTimedOut = "Timed out waiting for MetaMask in the browser.";

// ---- Requests (written into the page, never read back) ----

struct MetamaskConnect {
  std::uint64_t chain_id = 0;
  friend bool operator==(const MetamaskConnect&, const MetamaskConnect&) = default;
};

// Texts as BridgeTxSender writes them: "0x" and lower-case hex.
struct MetamaskTx {
  std::uint64_t chain_id = 0;
  std::string from;
  std::string to;
  std::string data;
  std::string value;
  friend bool operator==(const MetamaskTx&, const MetamaskTx&) = default;
};

struct MetamaskSign {
  std::uint64_t chain_id = 0;
  std::string from;
  std::string message;  // the text to sign, unchanged
  friend bool operator==(const MetamaskSign&, const MetamaskSign&) = default;
};

using BridgeKind = std::variant<MetamaskConnect, MetamaskTx, MetamaskSign>;

// Compact JSON, "kind" first, then the kind's keys in declared order. Fails
// only when a text is not valid UTF-8.
std::optional<std::string> to_json_text(const BridgeKind& kind);

// ---- Results (posted by the page) ----

struct BridgeResult {
  enum class Kind : std::uint8_t { Address, Signature, TxHash, Error };
  Kind kind = Kind::Error;
  // The variant's one text: "address", "sig", "hash" or "message".
  std::string value;

  static BridgeResult address(std::string a) { return {Kind::Address, std::move(a)}; }
  static BridgeResult signature(std::string s) { return {Kind::Signature, std::move(s)}; }
  static BridgeResult tx_hash(std::string h) { return {Kind::TxHash, std::move(h)}; }
  static BridgeResult error(std::string m) { return {Kind::Error, std::move(m)}; }
  friend bool operator==(const BridgeResult&, const BridgeResult&) = default;
};

// {"kind": "address"|"signature"|"tx_hash"|"error", <its key>: string}; the
// tag may stand anywhere, other keys are ignored.
core::JsonResult<BridgeResult> json_read(const core::JsonValue& value, core::JsonTag<BridgeResult>);
// The page's form, keys "kind" then the variant's key.
std::string to_json_text(const BridgeResult& result);

// ---- Sessions ----

// Asks the system to show `url` (an address or a file's path) in the default
// browser without waiting for it; an error when the request could not be made.
using BrowserOpener = std::function<Result<void>(const std::string& url)>;
// Launches `xdg-open <url>` directly (no shell) and does not wait for it.
Result<void> open_in_system_browser(const std::string& url);

// What the opener is handed for a page.
enum class PageLaunch : std::uint8_t {
  // The page address itself. Whoever else reads it (the process list) gets
  // nothing from it: the first load binds the session to its browser.
  Url,
  // The path of an owner-only file whose page sends the browser on to the
  // page address, keeping the token out of the process list on machines
  // shared by several users. Confined browsers cannot read such a file.
  RedirectFile,
};
// The variable that picks the launch; "file" picks PageLaunch::RedirectFile.
inline constexpr std::string_view kPageLaunchVariable = "VELNAR_BRIDGE_LAUNCH";
// PageLaunch::RedirectFile when the variable says "file", otherwise Url.
PageLaunch page_launch_from_environment();

// The cookie that binds a session to the browser that loaded its page first.
inline constexpr std::string_view kBrowserCookie = "velnar_bridge";

// What a load of a session's page finds.
struct PageVisit {
  enum class Outcome : std::uint8_t {
    Gone,          // no live session under the token
    First,         // the first load: the session is now this browser's
    Again,         // a later load by the browser that holds the session
    OtherBrowser,  // a load without that browser's cookie
  };
  Outcome outcome = Outcome::Gone;
  std::optional<BridgeKind> request;  // First and Again
  std::string browser_key;            // First: the cookie value to hand out
};

// A page that is waiting for its answer, as the window shows it.
struct WaitingPage {
  std::string kind;  // "metamask_connect", "metamask_tx" or "metamask_sign"
  std::string url;
};

// A page shown through a redirect file: removes the file when it goes, that
// is when its waiter is done (answered, timed out or cancelled). Move-only;
// empty when the address itself was launched.
class ShownPage {
 public:
  ShownPage() = default;
  explicit ShownPage(std::filesystem::path file) : file_(std::move(file)) {}
  ShownPage(ShownPage&& other) noexcept : file_(std::exchange(other.file_, {})) {}
  ShownPage& operator=(ShownPage&& other) noexcept;
  ShownPage(const ShownPage&) = delete;
  ShownPage& operator=(const ShownPage&) = delete;
  ~ShownPage();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The page address with its token replaced by "<redacted>", for logs.
std::string redact_page_url(std::string_view url);

struct BridgeOptions {
  // A session aged this much is expired.
  std::chrono::steady_clock::duration session_lifetime = std::chrono::seconds(300);
  // How long run() waits for the page's answer.
  std::chrono::steady_clock::duration result_wait = std::chrono::seconds(300);
  // How run() shows the page.
  BrowserOpener opener = open_in_system_browser;
  PageLaunch launch = PageLaunch::Url;
  // The private folder (0700) of the redirect files; stale ones in it are
  // removed when the service is made. Empty: a fresh folder of the service's
  // own in $XDG_RUNTIME_DIR (or the temporary folder), removed with it.
  std::filesystem::path page_dir;
  // The monotonic clock that ages sessions; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
};

// What open() hands back: the page address and the session's answer.
struct OpenedSession {
  std::string url;
  runtime::MpscReceiver<BridgeResult> receiver;
  std::string token;
};

class BridgeService {
 public:
  static std::shared_ptr<BridgeService> build(BridgeOptions options = {});
  explicit BridgeService(BridgeOptions options);
  // Removes the redirect files of the sessions still stored.
  ~BridgeService();
  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // Records the control server's port (non-zero once it listens).
  void set_port(std::uint16_t port);
  std::uint16_t port() const;

  // Opens a session under a fresh token, first purging expired ones. NOT_READY
  // "The local MetaMask bridge is not running yet." before set_port.
  Result<OpenedSession> open(BridgeKind request);
  // The live session's request: present, younger than its lifetime, unanswered.
  std::optional<BridgeKind> session(std::string_view token) const;
  // A load of the token's page with the browser's cookie value, if it sent
  // one: the first load of a live session binds it to a fresh random key.
  PageVisit visit(std::string_view token, std::optional<std::string_view> browser_key);
  // Whether `browser_key` is the key of the token's live, bound session
  // (compared in constant time).
  bool admits(std::string_view token, std::optional<std::string_view> browser_key) const;
  // The live sessions whose waiter is still there, oldest first.
  std::vector<WaitingPage> waiting_pages() const;
  // Raised whenever a session is opened, answered or given up by run().
  std::uint64_t version() const { return version_.load(std::memory_order_relaxed); }
  // Removes the token's session and hands it the result: true only when a
  // live session's waiter received it. At most once per token.
  bool complete(std::string_view token, BridgeResult result);
  // Shows the page of `opened` through `opener`, without waiting for the
  // browser, as the options' launch says. A redirect file goes when the
  // returned value goes or the session ends, whichever comes first. An error
  // when the file cannot be written or the opener fails (no file is left).
  Result<ShownPage> show(const OpenedSession& opened, const BrowserOpener& opener);
  // Opens a session, shows its page and waits for the answer: an Address,
  // Signature or TxHash result; UNAUTHORIZED with the page's message for an
  // Error result; NOT_READY "Timed out waiting for MetaMask in the browser."
  // when the wait ends or the session is purged unanswered.
  Task<Result<BridgeResult>> run(BridgeKind request);

  // How many sessions are stored (live or expired, not yet purged).
  std::size_t stored_sessions() const;

 private:
  struct Session {
    std::optional<runtime::MpscSender<BridgeResult>> sender;
    BridgeKind request;
    std::chrono::steady_clock::time_point created;
    std::filesystem::path page_file;  // the redirect file shown for it, if any
    std::string browser_key;          // set by the first load of its page
    std::string url;
  };
  void changed() { version_.fetch_add(1, std::memory_order_relaxed); }
  bool expired(const Session& session, std::chrono::steady_clock::time_point now) const;
  // The folder of the redirect files, made private on first use.
  Result<std::filesystem::path> page_folder();

  const BridgeOptions options_;

  std::mutex page_dir_mutex_;
  std::filesystem::path page_dir_;  // once made or checked
  bool own_page_dir_ = false;       // made by this service, removed with it

  mutable std::mutex sessions_mutex_;
  std::map<std::string, Session, std::less<>> sessions_;

  mutable std::mutex port_mutex_;
  std::uint16_t port_ = 0;

  std::atomic<std::uint64_t> version_{0};
};

// ---- The MetaMask transaction sender ----

struct BridgeSenderOptions {
  // Receipt polls after MetaMask reported the hash.
  chain::ReceiptWait receipt_wait;
};

inline constexpr const char* kNoTxHash = "The MetaMask bridge returned no transaction hash.";
inline constexpr const char* kBadTxHash = "The MetaMask bridge returned an invalid transaction hash.";
inline constexpr const char* kNoSignature = "The MetaMask bridge returned no signature.";
inline constexpr const char* kBadSignature = "The MetaMask bridge returned an invalid signature.";

// "0x" and 40 lower-case hex digits.
std::string address_text(const core::Address& address);
// "0x" and the digits of `value` without leading zeros ("0x0" for zero).
std::string quantity_text(const chain::U256& value);

class BridgeTxSender final : public chain::TxSender {
 public:
  // `provider` is used only for receipts; `chain_id` goes into every request.
  BridgeTxSender(std::shared_ptr<BridgeService> bridge, chain::EthRpc provider, std::uint64_t chain_id,
                 core::Address account, BridgeSenderOptions options = {});

  core::Address address() const override { return account_; }
  // submit(), then polls for the receipt. A poll that fails is taken as "no
  // receipt yet" (the transaction is already sent); after the last poll the
  // Chain error names the hash so that nobody sends it again blindly.
  Task<Result<chain::TxReceipt>> send(core::Address to, chain::Bytes data, chain::U256 value) const override;
  // The hash MetaMask reported once the user confirmed in the browser.
  Task<Result<core::Hash>> submit(core::Address to, chain::Bytes data, chain::U256 value) const override;
  Task<bool> needs_confirmation() const override;
  // sign_text() of the message (which must be UTF-8), decoded as a 65-byte
  // signature; Chain "The MetaMask bridge returned an invalid signature."
  // when it is not one. The signer is not checked here.
  Task<Result<chain::Signature>> sign_message(chain::Bytes message) const override;

  // The signature text MetaMask returned for `message`, unchanged.
  Task<Result<std::string>> sign_text(std::string message) const;

 private:
  const std::shared_ptr<BridgeService> bridge_;
  const chain::EthRpc provider_;
  const std::uint64_t chain_id_;
  const core::Address account_;
  const BridgeSenderOptions options_;
};

}  // namespace velnar::node::metamask_bridge
