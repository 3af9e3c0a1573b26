// A scripted signalling server for the session's tests: a WebSocket listener on
// loopback (plain, or TLS with a test certificate) that runs a script coroutine
// per upgraded connection. It answers pings while a script reads. Runs on the
// executor it is started on; a script must end when its peer is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/shared/http/testing/test_cert.hpp"
#include "node/shared/runtime/task.hpp"
#include "signal/ids.hpp"

namespace velnar::node::transport::webrtc::testing {

// One upgraded connection as a script drives it.
class SignalPeer {
 public:
  virtual ~SignalPeer() = default;
  // The request target of the upgrade and its header fields (lower-case names).
  virtual const std::string& target() const = 0;
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // False when the write failed.
  virtual Task<bool> send(std::string text) = 0;
  virtual Task<bool> send_binary(std::string data) = 0;
  // The next text message (binary ones are skipped); none at a close, the end
  // or an error.
  virtual Task<std::optional<std::string>> read() = 0;
  // The close code the client sent, once read() saw its close frame.
  virtual std::uint16_t close_code() const = 0;
  // A close frame with `code` (0: none), then the socket closes.
  virtual Task<void> close(std::uint16_t code) = 0;
  // Closes the socket without a closing handshake.
  virtual void drop() = 0;
};

using SignalScript = std::function<Task<void>(std::shared_ptr<SignalPeer>)>;

class ScriptedSignalServer {
 public:
  // Listens on 127.0.0.1 at a free port; wss with `tls`.
  static std::unique_ptr<ScriptedSignalServer> start(runtime::Executor executor, SignalScript script,
                                                     std::optional<http::testing::TestCert> tls = std::nullopt);
  ~ScriptedSignalServer();

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}" or wss.
  std::string url(std::string_view path = "/signal") const;
  // TCP connections accepted so far.
  std::size_t accepted() const;
  // Stops listening, drops every connection and waits for the scripts; one
  // still running after the fakes' wait limit fails the test.
  Task<void> stop();

  struct State;

 private:
  explicit ScriptedSignalServer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Reads a hello text: the node id when it parses and its signature over `nonce`
// verifies, none otherwise.
std::optional<signal::NodeId> check_hello(const std::string& text, const signal::Nonce& nonce);
// The challenge text for `nonce`.
std::string challenge_text(const signal::Nonce& nonce);
// A fixed nonce for tests.
signal::Nonce test_nonce(std::uint8_t fill = 7);

// The usual start of a script: challenge, a valid hello, ready. False when the
// client failed it.
Task<bool> greet(std::shared_ptr<SignalPeer> peer);

}  // namespace velnar::node::transport::webrtc::testing
