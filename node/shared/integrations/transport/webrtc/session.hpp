// A signalling session: one WebSocket to a relay's signalling server in the
// provider role, the signed hello, then the message loop that turns browser
// offers into calls and routes candidates to them; reconnects with a jittered
// back-off until cancelled. One session is one task; its state belongs to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/integrations/transport/webrtc/admission.hpp"
#include "node/shared/integrations/transport/webrtc/ctx.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport::webrtc {

// The close code of a signalling server whose registration another connection took.
inline constexpr std::uint16_t kCloseReplaced = 4000;

struct SessionTiming {
  std::chrono::milliseconds open{std::chrono::seconds(15)};       // TCP, TLS and upgrade together
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};  // the challenge, then the reply to the hello
  std::chrono::milliseconds keepalive{std::chrono::seconds(20)};
  std::chrono::milliseconds silence{std::chrono::seconds(60)};  // more than this since the last frame ends it
  std::chrono::milliseconds backoff_initial{std::chrono::seconds(1)};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
  std::chrono::milliseconds reset_after{std::chrono::seconds(60)};  // a longer connection resets the back-off
  std::chrono::milliseconds replaced_wait{std::chrono::seconds(300)};
};

// Starts one browser call (run_call in production).
using CallStarter = std::function<Task<void>(std::shared_ptr<Ctx>, Offer, Outgoing, CandidateReceiver)>;
// A uniformly distributed 64-bit number (the jitter's source).
using RandomSource = std::function<std::uint64_t()>;
// Sleeps for the duration unless the token is cancelled first: true after the full sleep.
using Sleeper = std::function<Task<bool>(std::chrono::milliseconds, runtime::CancelToken)>;
// The monotonic time.
using MonoNow = std::function<std::chrono::steady_clock::time_point()>;

struct SessionOptions {
  SessionTiming timing;
  // Empty members take the production behaviour: run_call, the thread's
  // generator, sleep_or_cancel, the steady clock.
  CallStarter start_call;
  RandomSource random;
  Sleeper sleep;  // the reconnect waits only
  MonoNow now;
  // Certificates (PEM) trusted besides the built-in roots, such as a test CA.
  std::vector<std::string> trusted_ca_pem;
};

// How one connection ended, when it did not fail.
struct ConnectionEnd {
  bool replaced = false;  // closed with code 4000 in the message loop
};

enum class Outcome : std::uint8_t { Error, Replaced, Closed };

struct ReconnectPlan {
  std::chrono::milliseconds wait;          // before jitter
  std::chrono::milliseconds next_backoff;  // for the connection after this one
};

// The wait after a connection that ended with `outcome` having lasted `lasted`
// (from before the connect), given the current back-off.
ReconnectPlan plan_reconnect(std::chrono::milliseconds backoff, Outcome outcome,
                             std::chrono::steady_clock::duration lasted, const SessionTiming& timing);
// `wait` plus random % (wait / 4 + 1) milliseconds.
std::chrono::milliseconds add_jitter(std::chrono::milliseconds wait, std::uint64_t random);

// `url` with the query pair role=provider appended after any query it has,
// parsed; an Invalid error with the parser's text when it does not parse as a
// ws or wss URL.
struct SignalTarget {
  bool tls = false;
  std::string host;  // lower case, IPv6 without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string target;  // path and query, role=provider included
};
Result<SignalTarget> signal_target(std::string_view url);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// One connection from opening to its end: the end, or a Network error
// "Signaling: {detail}.". Cancelling `token` drops the connection at once.
// Runs on the caller's executor, which must be a strand or single-threaded.
Task<Result<ConnectionEnd>> serve(std::string url, std::vector<IceServer> ice, std::shared_ptr<Ctx> ctx,
                                  runtime::CancelToken token, SessionOptions options = {});

// The session task: serve, log the outcome, wait the back-off plus jitter, and
// again, until `token` is cancelled (then it returns at once, without a log).
// Never throws.
Task<void> run_session(std::shared_ptr<Ctx> ctx, std::string url, std::vector<IceServer> ice,
                       runtime::CancelToken token, SessionOptions options = {});

}  // namespace velnar::node::transport::webrtc
