// The relay list: the relays.json document (Relays) with its validation, the
// download (20 s, 256 KiB), the cached copy in the key-value table, and RelayList,
// the node's current list in a watch cell with its refresh task (run_refresh).
// Relays is a plain value; RelayList copies share one cell and may be used from
// any thread; refresh() is meant to run from one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/watch.hpp"

namespace velnar::node::db {
class Pool;
}  // namespace velnar::node::db

namespace velnar::node::transport {

// The key-value key of the cached copy.
inline constexpr std::string_view kRelaysKey = "relays.json";
// Largest accepted download.
inline constexpr std::size_t kMaxRelaysBytes = 262'144;

enum class TurnAuth : std::uint8_t { Static, Wallet };

struct IceServer {
  std::vector<std::string> urls;  // read from one text or an array of texts
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct Relay {
  std::string region;
  std::string iroh_relay;  // http(s) URL of the QUIC relay server
  std::string signal;      // ws(s) URL of the signalling server
  std::vector<IceServer> ice_servers;
  friend bool operator==(const Relay&, const Relay&) = default;
};

// A relay server address in its canonical text ("https://host[:port]/path").
struct RelayUrl {
  std::string url;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

struct Relays {
  std::uint32_t version = 1;
  TurnAuth turn_auth = TurnAuth::Static;
  std::vector<Relay> relays;

  // Reads and validates a document. Network errors "relays.json is invalid: {}.".
  static Result<Relays> parse(std::string_view text);
  // Every relay's iroh_relay that parses, sorted by text, each once.
  std::vector<RelayUrl> relay_urls() const;
  // The cached form: compact JSON, defaults written out.
  std::string to_json() const;

  friend bool operator==(const Relays&, const Relays&) = default;
};

// The Network error "relays.json is invalid: {reason}.".
AppError bad(std::string_view reason);

struct RelayListOptions {
  // Bounds a whole download, connecting to the last body byte.
  std::chrono::milliseconds download_timeout{std::chrono::seconds(20)};
  // Extra trusted certificates (PEM) for the HTTPS download, such as a local CA.
  std::vector<std::string> trusted_ca_pem;
};

struct RefreshIntervals {
  std::chrono::milliseconds held{std::chrono::seconds(3600)};  // while a list is known
  std::chrono::milliseconds empty{std::chrono::seconds(15)};   // while none is
};

// Downloads and validates the list at `url` with a client of its own. HTTPS with
// certificate checks; plain http only for a loopback host. Network errors
// "Cannot download {url}: {why}." or those of `bad`.
Task<Result<Relays>> fetch(std::string url, RelayListOptions options = {});

class RelayList {
 public:
  // The cell's value: none while no list is known.
  using Snapshot = std::shared_ptr<const Relays>;

  // Downloads the list (without a URL: nothing), falling back to the cached
  // copy; logs what happened and never fails.
  static Task<RelayList> load(std::optional<std::string> url, db::Pool pool, RelayListOptions options = {});

  // Downloads, validates and caches the list, and publishes it when it differs
  // from the current one. Succeeds at once without a URL.
  Task<Result<void>> refresh() const;

  // The current list (shared, never changed in place), or none.
  Snapshot get() const;
  // A receiver positioned at the current value; it wakes on each replacement.
  runtime::WatchReceiver<Snapshot> subscribe() const;
  const std::optional<std::string>& url() const;

  struct State;

 private:
  explicit RelayList(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The refresh task: waits (held or empty interval, decided before each wait),
// refreshes, logs a failure and keeps the old list; ends when `token` is
// cancelled during a wait, or at once without a URL.
Task<void> run_refresh(RelayList list, runtime::CancelToken token, RefreshIntervals intervals = {});

// JSON readers of the records (unknown keys skipped, repeats refused).
core::JsonResult<TurnAuth> json_read(const core::JsonValue& value, core::JsonTag<TurnAuth>);
core::JsonResult<IceServer> json_read(const core::JsonValue& value, core::JsonTag<IceServer>);
core::JsonResult<Relay> json_read(const core::JsonValue& value, core::JsonTag<Relay>);
core::JsonResult<Relays> json_read(const core::JsonValue& value, core::JsonTag<Relays>);
// `urls`: one text is a list of one; an array of texts is taken as it is.
core::JsonResult<std::vector<std::string>> one_or_many(const core::JsonValue& value);

}  // namespace velnar::node::transport
