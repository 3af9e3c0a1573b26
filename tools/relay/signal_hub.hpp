// SignalHub: the relay's signalling endpoint (docs/signal-protocol.md). Hosts
// connect in the provider role, answer a fresh challenge with a signed hello and
// are registered by node id (a newer connection for the same id closes the older
// with 4000); browsers connect in the browser role, get a session id and trade
// offers, answers, candidates and errors with a registered host. Thread-safe:
// connections run on their own strands and meet under the hub's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::tools::relay {

inline constexpr std::string_view kSignalPath = "/signal";
inline constexpr std::uint16_t kSignalCloseReplaced = 4000;
inline constexpr std::uint16_t kSignalClosePolicy = 1008;
inline constexpr std::uint16_t kSignalCloseTryLater = 1013;

struct SignalHubOptions {
  // The largest WebSocket message accepted; a larger one closes the connection (1009).
  std::size_t max_message = 64 * 1024;
  // Messages waiting for one connection; further ones are dropped.
  std::size_t queue_messages = 256;
  // Messages of one browser session waiting for one host; further ones are
  // dropped. When a host's queue is full, a session holding fewer messages in it
  // than another takes the place of that one's newest. Either way the browser
  // whose message is dropped is answered with an error.
  std::size_t queue_per_session = 32;
  // From the upgrade to a valid hello.
  std::chrono::milliseconds hello_timeout{10'000};
  // Connections of both roles at once. At the limit a newcomer closes the oldest
  // connection of the address that holds the most, when that is more than the
  // newcomer's own address holds; otherwise the newcomer is closed (1013).
  std::size_t max_connections = 512;
  // Connections from one address group (an IPv4 address, an IPv6 /64) at once;
  // further ones are closed (1013).
  std::size_t connections_per_address = 16;
  // Connections in the provider role take at most max_connections less this
  // many places, so hosts cannot shut browsers out.
  std::size_t browser_reserve = 128;
  // Registered hosts from one address group; a further hello is refused (1013)
  // unless it replaces one of them.
  std::size_t providers_per_address = 4;
  // A registered host with no message to or from it this long may be closed to
  // make room for a newcomer.
  std::chrono::milliseconds provider_idle{std::chrono::minutes(10)};
  // Offers from one address group to one host within offer_window: an offer
  // beyond it is refused, so one address cannot hold a host's unconnected calls.
  std::size_t offers_per_address = 8;
  std::chrono::milliseconds offer_window{std::chrono::seconds(20)};
  // Call ids a browser session remembers (the hosts it offered them to); a new
  // one beyond the limit makes it forget its oldest.
  std::size_t calls_per_session = 64;
};

struct SignalHubStats {
  std::uint64_t hellos = 0;
  std::uint64_t refused_hellos = 0;
  std::uint64_t replaced = 0;
  std::uint64_t not_found = 0;
  std::uint64_t dropped_full = 0;
  std::uint64_t dropped_share = 0;  // a browser's message over its share of a host's queue
  std::uint64_t displaced = 0;      // taken out of a full host queue for a session holding fewer
  std::uint64_t refused_connections = 0;  // over a connection limit
  std::uint64_t evicted = 0;              // closed to make room at the total limit
  std::uint64_t bad_messages = 0;         // not JSON, or of the wrong shape
  std::uint64_t refused_offers = 0;       // over offers_per_address
};

// The group an IP address is counted in for the limits: an IPv4 address (an
// IPv4-mapped one too) as itself, an IPv6 address as its /64. Text that is no
// address is its own group.
std::string address_group(std::string_view address);

// One upgraded WebSocket as the hub drives it. read and write may be pending at
// once (one of each); close and abort may be called from the connection's strand.
class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  // The next text message; none at a close, the end, an error, an oversized
  // or a binary message.
  virtual node::Task<std::optional<std::string>> read() = 0;
  virtual node::Task<bool> write(std::string text) = 0;
  // A close frame with `code` (bounded by the server's grace), then the socket closes.
  virtual node::Task<void> close(std::uint16_t code) = 0;
  // Closes the socket at once: pending reads and writes fail.
  virtual void abort() = 0;
};

class SignalHub {
 public:
  explicit SignalHub(SignalHubOptions options = {});
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  const SignalHubOptions& options() const;
  // Serves one connection from IP address `address` whose upgrade asked for
  // `target` until it ends or `token` is cancelled. Run on the connection's strand.
  node::Task<void> serve(std::shared_ptr<SignalSocket> socket, std::string target, std::string address,
                         node::runtime::CancelToken token);

  // Registered providers and connected browsers right now.
  std::size_t providers() const;
  std::size_t browsers() const;
  // Connections admitted and not yet ended, of both roles.
  std::size_t connections() const;
  // Call ids remembered over every browser session.
  std::size_t calls() const;
  // Whether a provider is registered under `node_id` (lower-case hex).
  bool has_provider(std::string_view node_id) const;
  SignalHubStats stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velnar::tools::relay
