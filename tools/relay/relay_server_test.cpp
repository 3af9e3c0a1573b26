/*
 * Runs the relay on loopback and checks it from the outside: by what clients receive, by the close
 * codes they get, by the server's counters and, for sockets, by the kernel's TCP table.
 * RelayClient plays the well-behaved peer, while RawClient and RawSocket send by hand what it
 * would not. The fixture starts a new server for each of its tests, and a test that needs other
 * options stops that one and calls start_server again. Effects that arrive later on the relay or a
 * client are polled with eventually instead of being read once. Tests outside the fixture make
 * their own runtime.
 */
#include "tools/relay/relay_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/http/testing/test_cert.hpp"
#include "node/shared/integrations/transport/relay/relay_client.hpp"
#include "node/shared/integrations/transport/relay/relay_protocol.hpp"
#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/eventually.hpp"
#include "tools/relay/testing/relay_program.hpp"

namespace velnar::tools::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using node::runtime::block_on;
using node::transport::NodeId;
using node::transport::NodeSecretKey;
using node::transport::relay::RelayClient;
using node::transport::relay::RelayClientOptions;
using node::transport::relay::RelayDatagram;
using node::transport::relay::RelayState;
namespace proto = node::transport::relay;
using namespace std::chrono_literals;

constexpr std::uint16_t kCloseBadPayload = 1007;  // RFC 6455: a text message that is not UTF-8

using node::runtime::testing::eventually;

// Fills the whole seed with one byte, so the same number gives the same key in every call. Tests
// can then name a peer by its number and derive its public key again without keeping the key.
NodeSecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return NodeSecretKey(seed);
}

// Derives the bytes from the size and seed alone, so a receiver's data is checked by calling this
// again with the same arguments instead of storing what was sent. The unsigned arithmetic wraps by
// definition, and seed 0 simply starts from 1.
std::vector<std::uint8_t> payload(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat early: the lowest byte of
    // x has a cycle of only 256 steps, which could hide a datagram shifted by that much.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Polls try_recv until a datagram comes or the limit passes, and gives none in the second case.
// The check itself takes the datagram off the client, so the successful poll has to keep it in
// `got`.
std::optional<RelayDatagram> recv_within(RelayClient& c, std::chrono::milliseconds limit = 10s) {
  std::optional<RelayDatagram> got;
  eventually([&] {
    got = c.try_recv();
    return got.has_value();
  }, limit);
  return got;
}

// Short backoffs let a client that lost its relay try again within the time the polling tests
// wait; the delay grows from 20 ms to at most 200 ms.
RelayClientOptions fast_options() {
  RelayClientOptions o;
  o.backoff_initial = 20ms;
  o.backoff_max = 200ms;
  o.connect_timeout = 5s;
  return o;
}

// A WebSocket client that speaks the protocol by hand, to send what RelayClient never would.
class RawClient {
 public:
  // `source`: the loopback address to connect from; `rcvbuf`: a small receive
  // buffer (bytes), so that a client that never reads stops the relay's writes soon.
  explicit RawClient(std::uint16_t port, bool subprotocol = true, const char* source = nullptr, int rcvbuf = 0)
      : port_(port) {
    // The socket is opened by hand, since both options below must be in place before connect: the
    // receive buffer shapes the window offered in the TCP handshake, and the source address cannot
    // change once connected.
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (rcvbuf > 0) {
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    if (source != nullptr) {
      // Port 0 leaves the source port to the kernel, so several clients can share one source
      // address.
      socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Reads give up instead of hanging a broken test.
    timeval tv{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The relay refuses an upgrade that does not name the subprotocol. Passing false leaves the
    // header out to provoke that refusal.
    if (subprotocol) {
      ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, std::string(proto::kProtocol));
      }));
    }
    // This overload throws when the upgrade is refused, so the constructor fails and no half-open
    // client exists. UpgradeWithoutTheSubprotocolIsRefused depends on the exception.
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/relay");
    ws_.binary(true);
    ws_.read_message_max(16 * 1024 * 1024);
  }

  // The URL that login() names and signs by default. It has to match the relay's own URL, port and
  // trailing slash included, or the login is refused.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The next message, or none when the connection ended (close_code() tells why).
  std::optional<std::vector<std::uint8_t>> read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) {
      return std::nullopt;
    }
    // A flat_buffer keeps the message in one contiguous block, so a pointer and a size cover all
    // of it even when it came in several fragments.
    const auto* p = static_cast<const std::uint8_t*>(b.data().data());
    return std::vector<std::uint8_t>(p, p + b.size());
  }
  // The error is dropped on purpose of the caller's next step: the relay may close while a bad
  // frame is still being written, and the tests judge the outcome by the following read() and
  // close_code().
  void write(const std::vector<std::uint8_t>& frame) {
    beast::error_code ec;
    ws_.write(asio::buffer(frame), ec);
  }
  // A binary frame's header announcing `announced` bytes, then `sent` of
  // them, written past the WebSocket layer: a message that never ends.
  void write_partial(std::size_t announced, std::size_t sent) {
    // 0x82 is a final frame with the binary opcode; 0x80 is the mask bit that a client's frame
    // must carry, and 127 says that the length follows in eight bytes.
    std::vector<std::uint8_t> head{0x82, 0x80 | 127};
    // Writes the length with its highest byte first, as the WebSocket header requires: 1,048,576
    // (0x100000) becomes 00 00 00 00 00 10 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) {
      head.push_back(static_cast<std::uint8_t>(announced >> shift));
    }
    head.insert(head.end(), 4, 0);  // the mask key: zeros leave the payload as it is
    head.resize(head.size() + sent, 0x10);
    beast::error_code ec;
    // Goes straight to the TCP socket, so Beast does not know that a frame is open. Reading
    // through ws_ still works, but a later write through it would land inside the unfinished
    // payload.
    asio::write(ws_.next_layer(), asio::buffer(head), ec);
  }
  // Text mode stays set on the stream until changed, so binary mode is restored afterwards;
  // otherwise the next write() would go out as text too.
  void write_text(std::string_view text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    ws_.binary(true);
  }
  // Beast fills the reason in when a read meets the peer's close frame. The code is therefore
  // meaningful only after a read() that returned none, and it stays 0 if the connection ended
  // without a close frame.
  std::uint16_t close_code() const { return ws_.reason().code; }

  // Challenge, login with `key` for `url`, welcome. True when welcomed.
  bool login(const NodeSecretKey& key, std::optional<std::string> as_url = {}) {
    auto challenge = read();
    if (!challenge) {
      return false;
    }
    auto nonce = proto::decode_challenge(*challenge);
    if (!nonce) {
      return false;
    }
    // The same URL goes into the frame and under the signature, so the two agree here even for
    // another relay's URL. Tests that need them to differ encode the login themselves.
    const std::string u = as_url.value_or(url());
    write(proto::encode_login({key.public_key(), u, proto::sign_login(key, u, *nonce)}));
    auto welcome = read();
    // A refused login shows up as a failed read or as a message that is no welcome. After a failed
    // read, close_code() gives the relay's reason.
    return welcome && proto::decode_welcome(*welcome).has_value();
  }

 private:
  std::uint16_t port_;
  // Declared before ws_, which is built on it, and so destroyed after it.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// A plain TCP client for what no HTTP or WebSocket library would send.
class RawSocket {
 public:
  // `source`: the loopback address to connect from, none for the system's choice.
  explicit RawSocket(std::uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source != nullptr) {
      // Zeroed, so the port is 0 and the kernel picks a free one; only the address is fixed.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded rather than thrown, so a test can assert on connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    // Reads give up instead of hanging a broken test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawSocket() { ::close(fd_); }
  // Two objects holding the same descriptor would both close it, and the second close could hit a
  // descriptor reused since.
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  // One send may take only part of the data, so the loop drops the accepted front and goes on with
  // the rest. False means the connection failed before everything was handed to the kernel, not
  // that the peer refused the content.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the relay has already closed would raise
      // SIGPIPE and end the whole test process; with it, send returns an error.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes (true) or the read limit passes (false).
  bool read_to_end(std::string& into) {
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A reset counts as a close as well: when the relay closes a socket that still holds unread
      // request bytes, Linux sends a reset instead of an orderly end.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return true;
      }
      // The receive timeout set in the constructor also arrives here, as an error other than a
      // reset, and means that the peer kept the connection open.
      if (n < 0) {
        return false;
      }
      // Appends, so the caller may gather several connections into one string, and whatever was
      // there before stays.
      into.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One HTTP response (headers and a Content-Length body), or empty when the
  // connection ended first.
  std::string read_response() {
    // The buffered bytes are examined before the first recv, because an earlier call may already
    // have read the start of this response, or all of it.
    std::string& buf = pending_;
    char chunk[4096];
    for (;;) {
      const std::size_t head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t len = 0;
        const std::size_t at = buf.find("Content-Length: ");
        // The match must lie inside the head, or the same words in a body would be taken for the
        // header. Without the header the length stays 0 and the response ends at the blank line.
        if (at != std::string::npos && at < head_end) {
          // 16 is the length of "Content-Length: "; stoul then reads the digits and stops at the
          // line end.
          len = std::stoul(buf.substr(at + 16));
        }
        // The 4 is the blank line's "\r\n\r\n". With head_end at 100 and a body of 50 bytes, the
        // response is complete once 154 bytes are buffered.
        if (buf.size() >= head_end + 4 + len) {
          std::string out = buf.substr(0, head_end + 4 + len);
          // Removes just this response, so bytes of the next one on the same connection wait for
          // the next call.
          buf.erase(0, out.size());
          return out;
        }
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return {};
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned by read_response(). read_to_end() takes from the socket
  // alone and does not look here.
  std::string pending_;
};

// Sends no Connection header: in HTTP/1.1 that asks to keep the connection open, which the
// keep-alive test relies on.
std::string get_request(std::uint16_t port, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Lets the protocol's own queue build the frame, so the malformed cases start from valid bytes and
// change one thing. A single push followed by a pop yields one frame with one datagram; pop has a
// frame to give only because the push was accepted.
std::vector<std::uint8_t> datagram_frame(const NodeId& to, const std::vector<std::uint8_t>& data) {
  proto::FrameQueue q(proto::kMaxFrame, proto::kMaxFrame);
  EXPECT_TRUE(q.push(to, data));
  return *q.pop();
}

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(); }
  void TearDown() override {
    // Clients go first, so none is left trying to reconnect to a relay that has stopped. block_on
    // waits for each stop, as their work runs on rt_.
    for (auto& c : clients_) {
      block_on(rt_.executor(), c->stop());
    }
    // Empty when the start failed or when a test has reset it.
    if (server_) {
      block_on(rt_.executor(), server_->stop());
    }
  }

  // Replaces server_, so a test that wants other options stops the running server before it calls
  // this.
  void start_server(RelayServerOptions o = {}) {
    // Shortens the login limit only when the caller left the default, so that a case waiting for
    // the timeout takes about 2 s; a test's own value, such as 200 ms, is kept.
    if (o.login_timeout == RelayServerOptions{}.login_timeout) {
      o.login_timeout = 2s;
    }
    auto s = RelayServer::start(rt_.executor(), std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    server_ = std::move(*s);
  }

  // Returns once the client reports Connected, so a test can send at once. The client is also kept
  // in clients_, which is how TearDown finds it to stop it.
  std::shared_ptr<RelayClient> connect(const NodeSecretKey& key, RelayClientOptions o = fast_options()) {
    auto c = RelayClient::start(rt_.executor(), server_->url(), key, std::move(o));
    EXPECT_TRUE(c.has_value());
    clients_.push_back(*c);
    EXPECT_TRUE(eventually([&] { return (*c)->state() == RelayState::Connected; }));
    return *c;
  }

  // Declared first and thus destroyed last: the server and the clients below run on its executor.
  node::runtime::Runtime rt_{2};
  std::unique_ptr<RelayServer> server_;
  std::vector<std::shared_ptr<RelayClient>> clients_;
};

TEST_F(RelayServerTest, ForwardsDatagramsBothWaysIntactAndInOrder) {
  const auto ka = key_of(1);
  const auto kb = key_of(2);
  auto a = connect(ka);
  auto b = connect(kb);
  EXPECT_EQ(server_->clients(), 2u);

  // Runs from the smallest datagram to the largest one a frame can carry. Forty rounds over five
  // sizes use each size eight times.
  const std::size_t sizes[] = {1, 1200, 1452, 9000, proto::kMaxFrameDatagram};
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    const std::size_t n = sizes[i % std::size(sizes)];
    ASSERT_TRUE(a->send(kb.public_key(), payload(n, i)));
    // The seeds are kept apart by direction: round 3 sends seed 3 one way and 1003 the other, so a
    // datagram delivered to the wrong side would not match.
    ASSERT_TRUE(b->send(ka.public_key(), payload(n, 1000 + i)));
  }
  // Reading starts after all the sends, so many datagrams are in flight at once. Comparing the
  // i-th received with the i-th sent then checks order and loss as well as content.
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::size_t n = sizes[i % std::size(sizes)];
    auto at_b = recv_within(*b);
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(at_b->from, ka.public_key());
    EXPECT_EQ(at_b->data, payload(n, i));
    auto at_a = recv_within(*a);
    ASSERT_TRUE(at_a.has_value());
    EXPECT_EQ(at_a->from, kb.public_key());
    EXPECT_EQ(at_a->data, payload(n, 1000 + i));
  }
  // The awaitable receive sees the same stream.
  ASSERT_TRUE(a->send(kb.public_key(), payload(10, 7)));
  auto got = block_on(rt_.executor(), b->recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, payload(10, 7));
}

TEST_F(RelayServerTest, SendRefusesWhatTheProtocolCannotCarry) {
  const auto ka = key_of(1);
  auto a = connect(ka);
  // An empty datagram and one a single byte over the limit are refused by send itself. Both are
  // counted, which makes the 2 in send_dropped below.
  EXPECT_FALSE(a->send(ka.public_key(), {}));
  EXPECT_FALSE(a->send(ka.public_key(), payload(proto::kMaxFrameDatagram + 1, 0)));
  // To itself is allowed and comes back.
  EXPECT_TRUE(a->send(ka.public_key(), payload(3, 3)));
  auto got = recv_within(*a);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->from, ka.public_key());
  EXPECT_EQ(a->stats().send_dropped, 2u);
}

TEST_F(RelayServerTest, DatagramsToAnUnknownNodeIdAreDropped) {
  const auto ka = key_of(1);
  const auto kb = key_of(2);
  auto a = connect(ka);
  auto b = connect(kb);
  // No connection has logged in with key 9, so the relay has no receiver for this one. send still
  // succeeds, since the client cannot know that.
  EXPECT_TRUE(a->send(key_of(9).public_key(), payload(100, 1)));
  ASSERT_TRUE(eventually([&] { return server_->stats().dropped_unknown == 1; }));
  // The connection stays up and the next datagram goes through.
  EXPECT_TRUE(a->send(kb.public_key(), payload(100, 2)));
  auto got = recv_within(*b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, payload(100, 2));
  EXPECT_EQ(a->state(), RelayState::Connected);
  // The stray datagram left before the delivered one on the same connection, so if it had been
  // passed to b it would be here by now.
  EXPECT_FALSE(b->try_recv().has_value());
}

TEST_F(RelayServerTest, LoginIsRefusedUnlessSignedForThisRelay) {
  const auto key = key_of(5);
  struct Case {
    const char* name;
    std::function<void(RawClient&, const proto::Nonce&)> act;
    // The code for the ordinary refusal; only a case that ends otherwise names its own.
    std::uint16_t code = proto::kClosePolicy;
  };
  const Case cases[] = {
      {"no login at all", [](RawClient&, const proto::Nonce&) {}},
      {"signed for another relay",
       [&](RawClient& c, const proto::Nonce& n) {
         const std::string other = "http://127.0.0.1:1/";
         c.write(proto::encode_login({key.public_key(), other, proto::sign_login(key, other, n)}));
       }},
      {"claims another relay's URL in the login",
       [&](RawClient& c, const proto::Nonce& n) {
         const std::string other = "http://127.0.0.1:1/";
         // Here the signature is right for this relay and only the URL in the frame is wrong, the
         // reverse of a login replayed from elsewhere, so the relay has to check the named URL
         // too.
         c.write(proto::encode_login({key.public_key(), other, proto::sign_login(key, c.url(), n)}));
       }},
      {"signed by another key",
       [&](RawClient& c, const proto::Nonce& n) {
         // Claims the id of key 5 but is signed with key 6.
         c.write(proto::encode_login({key.public_key(), c.url(), proto::sign_login(key_of(6), c.url(), n)}));
       }},
      {"signed an old nonce",
       [&](RawClient& c, const proto::Nonce&) {
         const proto::Nonce stale = proto::random_nonce();
         // The signature is valid for its own nonce, so only a comparison with the nonce of this
         // connection's challenge can turn it away.
         c.write(proto::encode_login({key.public_key(), c.url(), proto::sign_login(key, c.url(), stale)}));
       }},
      {"malformed login frame", [](RawClient& c, const proto::Nonce&) { c.write({0x02, 1, 2, 3}); }},
      {"datagrams before the login",
       [&](RawClient& c, const proto::Nonce&) { c.write(datagram_frame(key.public_key(), payload(4, 1))); }},
      {"text frame", [](RawClient& c, const proto::Nonce&) { c.write_text("hello"); }},
      {"the identity point with the signature R = B, s = 1 that it accepts for any message",
       [](RawClient& c, const proto::Nonce&) {
         // Ed25519 accepts when s·B = R + h·A. With A the identity point, h·A vanishes for any
         // message, and R = B with s = 1 leaves B = B. The signature therefore proves no key, and
         // the relay must refuse the id itself.
         proto::Login forged;
         forged.id = {0x01};
         forged.relay_url = c.url();
         forged.signature = {0x58};
         // Bytes 1 to 31 complete R, the encoded base point; byte 32 begins s, lowest byte first,
         // so setting it to 1 makes s = 1.
         std::fill(forged.signature.begin() + 1, forged.signature.begin() + 32, 0x66);
         forged.signature[32] = 0x01;
         c.write(proto::encode_login(forged));
       }},
      // Its bytes are not UTF-8: the WebSocket layer closes with 1007, as documented.
      {"login in a text frame",
       [&](RawClient& c, const proto::Nonce& n) {
         const std::vector<std::uint8_t> login =
             proto::encode_login({key.public_key(), c.url(), proto::sign_login(key, c.url(), n)});
         c.write_text(std::string_view(reinterpret_cast<const char*>(login.data()), login.size()));
       },
       kCloseBadPayload},
  };
  std::uint64_t refused_before = server_->stats().refused_logins;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server_->port());
    auto challenge = raw.read();
    ASSERT_TRUE(challenge.has_value());
    auto nonce = proto::decode_challenge(*challenge);
    ASSERT_TRUE(nonce.has_value());
    c.act(raw, *nonce);
    // This read has to come before close_code(): it is what takes in the relay's close frame. For
    // the case that sends nothing it waits until the login limit ends the connection.
    EXPECT_FALSE(raw.read().has_value());
    EXPECT_EQ(raw.close_code(), c.code);
    EXPECT_EQ(server_->clients(), 0u);
  }
  // All but the one that timed out and the one the WebSocket layer refused.
  EXPECT_EQ(server_->stats().refused_logins - refused_before, 8u);
  // And a proper login through the same path is welcomed.
  RawClient good(server_->port());
  EXPECT_TRUE(good.login(key));
  EXPECT_TRUE(eventually([&] { return server_->clients() == 1; }));
}

TEST_F(RelayServerTest, UpgradeWithoutTheSubprotocolIsRefused) {
  // The exception comes from the handshake inside RawClient's constructor.
  EXPECT_THROW(RawClient(server_->port(), false), boost::system::system_error);
}

TEST_F(RelayServerTest, BadFramesCloseOnlyTheirConnection) {
  const auto kb = key_of(2);
  auto b = connect(kb);
  std::vector<std::uint8_t> truncated = datagram_frame(kb.public_key(), payload(100, 1));
  // The length field still announces 100 bytes, but only 99 follow.
  truncated.pop_back();
  std::vector<std::uint8_t> zero_length = datagram_frame(kb.public_key(), payload(1, 1));
  // The type byte and the 32-byte id come first, so offset 36 is the last byte of the length.
  // Zeroing it turns 1 into 0, and the pop_back below removes the one payload byte, leaving a
  // frame that is consistent apart from the zero length.
  zero_length[1 + 32 + 3] = 0;
  zero_length.pop_back();
  struct Case {
    const char* name;
    std::function<void(RawClient&)> act;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"oversized frame", [](RawClient& c) { c.write(std::vector<std::uint8_t>(proto::kMaxFrame + 1, 0x10)); },
       proto::kCloseTooBig},
      {"truncated datagram", [&](RawClient& c) { c.write(truncated); }, proto::kCloseProtocolError},
      {"zero-length datagram", [&](RawClient& c) { c.write(zero_length); }, proto::kCloseProtocolError},
      {"unknown frame type", [](RawClient& c) { c.write({0x7F, 0}); }, proto::kCloseProtocolError},
      {"second login", [](RawClient& c) { c.write({0x02}); }, proto::kCloseProtocolError},
      {"text frame", [](RawClient& c) { c.write_text("{}"); }, proto::kCloseProtocolError},
  };
  std::uint8_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server_->port());
    // Each case logs in with a key of its own, 20 and up, so no case ends by replacing another's
    // connection.
    ASSERT_TRUE(raw.login(key_of(seed++)));
    c.act(raw);
    EXPECT_FALSE(raw.read().has_value());
    EXPECT_EQ(raw.close_code(), c.code);
    // Waits until only b is left, so the next case starts from a known count.
    EXPECT_TRUE(eventually([&] { return server_->clients() == 1; }));
  }
  // The well-behaved client is untouched.
  EXPECT_EQ(b->state(), RelayState::Connected);
  // A single connect shows that b was not dropped and quietly reconnected in between, which its
  // state alone would not reveal.
  EXPECT_EQ(b->stats().connects, 1u);
  EXPECT_TRUE(b->send(kb.public_key(), payload(5, 5)));
  EXPECT_TRUE(recv_within(*b).has_value());
}

TEST_F(RelayServerTest, ANewerLoginReplacesTheOlderConnection) {
  const auto key = key_of(3);
  const auto ka = key_of(1);
  auto a = connect(ka);
  RawClient first(server_->port());
  ASSERT_TRUE(first.login(key));
  RawClient second(server_->port());
  ASSERT_TRUE(second.login(key));
  // The older connection is told why it ends. The datagram below then shows that the id now leads
  // to the newer one.
  EXPECT_FALSE(first.read().has_value());
  EXPECT_EQ(first.close_code(), proto::kCloseReplaced);

  ASSERT_TRUE(a->send(key.public_key(), payload(50, 9)));
  auto got = second.read();
  ASSERT_TRUE(got.has_value());
  std::size_t n = 0;
  // One frame may carry several datagrams, so the frame is walked and counted instead of being
  // compared as a whole.
  ASSERT_TRUE(proto::for_each_datagram(*got, proto::kMaxFrameDatagram,
                                       [&](const NodeId& from, std::span<const std::uint8_t> d) {
                                         EXPECT_EQ(from, ka.public_key());
                                         EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), payload(50, 9));
                                         ++n;
                                       })
                  .has_value());
  EXPECT_EQ(n, 1u);
  // a and the second connection; the replaced one no longer counts.
  EXPECT_EQ(server_->clients(), 2u);
}

TEST_F(RelayServerTest, ASlowReceiverDoesNotHoldUpOthers) {
  // Small per-receiver queues, so the stuck one overflows quickly.
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  // The 400 datagrams of 60 KiB make about 23 MiB against this 2 MiB queue, so the relay has to
  // drop some for the stuck receiver.
  o.queue_bytes = 2 * 1024 * 1024;
  start_server(o);

  const auto ks = key_of(4);
  RawClient stuck(server_->port());  // logs in, then never reads
  ASSERT_TRUE(stuck.login(ks));
  const auto ka = key_of(1);
  const auto kc = key_of(2);
  auto a = connect(ka);
  auto c = connect(kc);

  // Far more than the stuck peer's socket buffers and queue hold; the sender
  // keeps pace with its own queue so nothing is lost before the relay.
  const auto big = payload(60 * 1024, 1);
  std::size_t queued = 0;
  for (int i = 0; i < 400; ++i) {
    // send returns false while the client's own queue is full, so it is retried. On a timeout the
    // loop stops and the count below shows how far it got.
    if (!eventually([&] { return a->send(ks.public_key(), big); })) {
      break;
    }
    ++queued;
  }
  EXPECT_EQ(queued, 400u);
  // These share a's connection with the flood, so they arrive only if the relay goes on reading
  // from a while the stuck receiver's queue is full.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(eventually([&] { return a->send(kc.public_key(), payload(1000, i)); }));
  }
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    auto got = recv_within(*c);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, payload(1000, i));
  }
  EXPECT_GT(server_->stats().dropped_full, 0u);
  EXPECT_EQ(a->state(), RelayState::Connected);
}

TEST_F(RelayServerTest, QueuesStayWithinTheRelaysTotalWithManyIdsThatNeverRead) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.queue_bytes = 2 * 1024 * 1024;
  // Half of what the eight queues could hold by their own limits, so the total is the bound that
  // takes effect.
  o.total_queue_bytes = 4 * 1024 * 1024;
  start_server(o);

  // Eight ids that log in and never read: without a total they would hold 16 MiB.
  constexpr int kStuck = 8;
  std::vector<std::unique_ptr<RawClient>> stuck;
  std::vector<NodeId> stuck_ids;
  for (int i = 0; i < kStuck; ++i) {
    const auto k = key_of(static_cast<std::uint8_t>(40 + i));
    // The small receive buffer keeps the kernel from absorbing much of the flood, so the bytes
    // pile up in the relay's queues.
    stuck.push_back(std::make_unique<RawClient>(server_->port(), true, nullptr, 4096));
    ASSERT_TRUE(stuck.back()->login(k));
    stuck_ids.push_back(k.public_key());
  }
  const auto ka = key_of(1);
  const auto kc = key_of(2);
  auto a = connect(ka);
  auto c = connect(kc);

  const auto big = payload(60 * 1024, 1);
  // Sixty rounds of eight 60 KiB datagrams come to about 28 MiB, some seven times the total.
  for (int round = 0; round < 60; ++round) {
    for (const NodeId& id : stuck_ids) {
      ASSERT_TRUE(eventually([&] { return a->send(id, big); }));
    }
  }
  // A good pair still forwards while the stuck queues are full.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(eventually([&] { return a->send(kc.public_key(), payload(1000, i)); }));
  }
  // c reads its queue while the others do not. make_room drops the oldest frames of the receiver
  // that holds the most, and gives up on a new datagram only when no other receiver holds more
  // than its own, so the stuck queues pay and c loses nothing.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    auto got = recv_within(*c);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, payload(1000, i));
  }
  const RelayServerStats stats = server_->stats();
  // The bound holds the frames being written too.
  EXPECT_LE(stats.peak_queued_bytes, stats.peak_held_bytes);
  // The held bytes have to stay within the total even at their peak, not just at the moment the
  // counters are read.
  EXPECT_LE(stats.peak_held_bytes, o.total_queue_bytes);
  EXPECT_GT(stats.peak_held_bytes, o.total_queue_bytes / 2);  // the bound was reached
  // Whether the bound drops the newest datagram or evicts older frames depends on
  // how far each stuck socket's kernel buffer has drained; one of the two happened.
  EXPECT_GT(stats.dropped_full + stats.evicted_bytes, 0u);
  EXPECT_EQ(a->state(), RelayState::Connected);
  // Leaving gives the bytes back.
  stuck.clear();
  // Polled, since the relay learns of each closed socket on its own time. a and c remain, with
  // nothing left queued for them.
  EXPECT_TRUE(eventually([&] { return server_->clients() == 2u && server_->stats().queued_bytes == 0; }));
}

TEST_F(RelayServerTest, LoginsFromOneAddressAreBounded) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.logins_per_address = 2;
  start_server(o);

  auto first = std::make_unique<RawClient>(server_->port());
  ASSERT_TRUE(first->login(key_of(1)));
  RawClient second(server_->port());
  ASSERT_TRUE(second.login(key_of(2)));
  {
    RawClient third(server_->port());
    // The login is sent in full and refused where the welcome would come, which leaves the close
    // code for the next check.
    EXPECT_FALSE(third.login(key_of(3)));
    EXPECT_EQ(third.close_code(), proto::kClosePolicy);
  }
  // Another address has its own count.
  RawClient elsewhere(server_->port(), true, "127.0.0.2");
  // Uses the same key that was just refused, so the refusal depended on the address and not on the
  // id.
  EXPECT_TRUE(elsewhere.login(key_of(3)));
  // Replacing an id's connection from the same address adds none.
  RawClient again(server_->port());
  // The address is at its limit of two here, yet the login is welcomed, because the older
  // connection of key 2 gives up its place.
  EXPECT_TRUE(again.login(key_of(2)));
  EXPECT_FALSE(second.read().has_value());
  EXPECT_EQ(second.close_code(), proto::kCloseReplaced);
  // A connection that leaves frees its place.
  first.reset();
  // Waits until the relay has noticed the closed socket; a login sent earlier could still meet the
  // full count. The two left are `elsewhere` and `again`.
  ASSERT_TRUE(eventually([&] { return server_->clients() == 2u; }));
  RawClient later(server_->port());
  EXPECT_TRUE(later.login(key_of(4)));
  EXPECT_TRUE(eventually([&] { return server_->clients() == 3u; }));
}

// Sockets of the relay's listener (not the listener itself) that still hold a
// descriptor, from the kernel's TCP table.
std::size_t relay_sockets_of(std::uint16_t port) {
  char listening[16];
  std::snprintf(listening, sizeof listening, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is a listening socket, and inode 0 marks an entry that no descriptor owns any more,
    // such as one in TIME_WAIT. The clients' ends are left out too: they have the relay's port in
    // the remote column, not the local one.
    n += local == listening && state != "0A" && inode != "0" ? 1 : 0;
  }
  return n;
}

// Strangers hold what the relay would give them: half-sent request heads from
// one address, unfinished large frames before the login, and logged-in
// connections that start a frame and never end it. The relay holds its socket
// caps and its memory bound, closes each of them, and a good pair is served
// during the flood and after it.
TEST_F(RelayServerTest, AFloodOfUnfinishedHeadsAndFramesStaysWithinTheRelaysBounds) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.queue_bytes = 1024 * 1024;
  o.total_queue_bytes = 4 * 1024 * 1024;
  o.pending_connections = 24;
  // Of the 40 half-sent heads that follow, 8 may wait and 32 are turned away, the number the test
  // polls for in refused_sockets.
  o.pending_per_address = 8;
  o.head_timeout = 1s;
  o.message_timeout = 1s;
  start_server(o);
  const std::uint16_t port = server_->port();
  auto a = connect(key_of(1));
  auto b = connect(key_of(2));
  auto exchange = [&](std::uint32_t seed) {
    const auto data = payload(1000, seed);
    EXPECT_TRUE(a->send(key_of(2).public_key(), data));
    auto got = recv_within(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, data);
  };

  // Half-sent heads from one address: beyond its cap each is closed at once.
  std::vector<std::unique_ptr<RawSocket>> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(std::make_unique<RawSocket>(port, "127.0.1.1"));
    // The blank line that ends a head is missing, so the relay keeps waiting for the rest until
    // head_timeout.
    heads.back()->send_all("GET /relays.json HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  EXPECT_TRUE(eventually([&] { return server_->stats().refused_sockets >= 32; })) << server_->stats().refused_sockets;
  // Large frames before a login: refused as too big, not held.
  std::vector<std::unique_ptr<RawClient>> strangers;
  for (int i = 0; i < 6; ++i) {
    strangers.push_back(std::make_unique<RawClient>(port, true, "127.0.1.2"));
    ASSERT_TRUE(strangers.back()->read());  // the challenge
    // Announces 1 MiB but sends 64 KiB, so the relay must decide from the announced size or from
    // the part it has, not from a finished message.
    strangers.back()->write_partial(1024 * 1024, 64 * 1024);
  }
  // Logged in, each starting a frame of nearly 1 MiB that never ends: more
  // than the relay's bound together.
  std::vector<std::unique_ptr<RawClient>> stallers;
  for (int i = 0; i < 8; ++i) {
    stallers.push_back(std::make_unique<RawClient>(port, true, "127.0.1.3"));
    ASSERT_TRUE(stallers.back()->login(key_of(static_cast<std::uint8_t>(10 + i))));
    // Eight times 900,000 bytes is 7.2 MB against a bound of 4 MiB, so the relay cannot hold all
    // of them and has to close some or leave bytes unread.
    stallers.back()->write_partial(1000 * 1000, 900 * 1000);
  }
  {
    SCOPED_TRACE("during the flood");
    exchange(1);
  }
  // At most the 8 waiting heads, 6 strangers, 8 stallers and the good pair. Fewer is fine, as the
  // timeouts may already have closed some.
  EXPECT_LE(relay_sockets_of(port), 8u + 6u + 8u + 2u);
  for (auto& c : strangers) {
    EXPECT_FALSE(c->read());
    EXPECT_EQ(c->close_code(), 1009);
  }
  for (auto& c : stallers) {
    EXPECT_FALSE(c->read());
    // Two limits compete here, the memory bound and the message timeout, and which one ends a
    // given staller depends on timing, so either code is accepted.
    EXPECT_TRUE(c->close_code() == 1008 || c->close_code() == 1013) << c->close_code();
  }
  std::string rest;
  for (auto& h : heads) {
    // Holds for the heads refused at once and for those that ran into head_timeout; a reset counts
    // as closed.
    EXPECT_TRUE(h->read_to_end(rest));
  }
  const RelayServerStats st = server_->stats();
  EXPECT_LE(st.peak_held_bytes, o.total_queue_bytes + 64 * 1024);
  EXPECT_GT(st.memory_closes + st.timeout_closes, 0u);
  {
    SCOPED_TRACE("after the flood");
    exchange(2);
  }
  // Only a and b still hold a relay socket, so the flood left no descriptor behind.
  EXPECT_TRUE(eventually([&] { return relay_sockets_of(port) == 2; })) << relay_sockets_of(port);
}

TEST_F(RelayServerTest, AClientThatNeverAnswersTheCloseLosesItsSocketAfterTheGrace) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.login_timeout = 200ms;
  // With the 200 ms login limit, the relay should let go of the socket after about half a second.
  o.close_grace = 300ms;
  start_server(o);

  // Upgrades, then reads whatever comes but never answers anything: the login
  // limit closes it, and the close frame goes unanswered.
  RawSocket raw(server_->port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send_all("GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Protocol: velnar-relay/1\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  // Takes in the upgrade response and whatever frames follow without answering, and returns true
  // only when the relay drops the connection itself.
  ASSERT_TRUE(raw.read_to_end(got));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(got.find("101"), std::string::npos);
  // The stream's own close timeout is 30 s; the grace is far shorter.
  EXPECT_LT(took, 10s);
}

TEST_F(RelayServerTest, PlainHttpKeepAliveOutlivesTheLoginLimitAndEndsWhenIdle) {
  // The fixture's login limit is 2 s: fetch the relay list past it on one connection.
  RawSocket raw(server_->port());
  ASSERT_TRUE(raw.connected());
  // Three seconds go past the 2 s login limit, so a limit wrongly applied to plain HTTP would
  // break a later request.
  const auto until = std::chrono::steady_clock::now() + 3s;
  int fetched = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(raw.send_all(get_request(server_->port(), "/relays.json")));
    const std::string res = raw.read_response();
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    ASSERT_EQ(res.rfind("HTTP/1.1 200", 0), 0u) << "request " << fetched << ": " << res;
    EXPECT_NE(res.find(server_->list_json()), std::string::npos);
    ++fetched;
    std::this_thread::sleep_for(250ms);
  }
  // A fetch every 250 ms gives about twelve; the lower demand allows for a slow machine while
  // still spreading several requests over one connection.
  EXPECT_GE(fetched, 5);

  // Between requests the connection has an idle limit of its own.
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.http_idle_timeout = 300ms;
  start_server(o);
  RawSocket idle(server_->port());
  ASSERT_TRUE(idle.send_all(get_request(server_->port(), "/relays.json")));
  EXPECT_EQ(idle.read_response().rfind("HTTP/1.1 200", 0), 0u);
  std::string rest;
  EXPECT_TRUE(idle.read_to_end(rest));  // closed by the relay, well before the read limit
  // The idle connection ends without another response being sent on it.
  EXPECT_EQ(rest, "");
}

TEST_F(RelayServerTest, OversizedRequestsAreAnsweredBeforeTheClose) {
  const std::uint16_t port = server_->port();
  std::string many_headers;
  // Each line has 9 to 12 bytes, about 23 KB together, so this case exceeds the limit through many
  // small headers where the first does so with one large one.
  for (int i = 0; i < 2000; ++i) {
    many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  }
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a 9 KiB header", "GET /relays.json HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"2,000 headers", "GET /relays.json HTTP/1.1\r\nHost: h\r\n" + many_headers + "\r\n", "HTTP/1.1 431"},
      {"a 100 KB body",
       "POST /relays.json HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, 'b'),
       "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send_all(c.request));
    std::string got;
    // If a server closes while request bytes are still unread, the reset can destroy a response
    // the client has not read yet. Finding the status below shows that the answer arrived before
    // the end.
    EXPECT_TRUE(raw.read_to_end(got));
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 200);
  }
  // The relay is still there for the next client.
  RawSocket after(port);
  ASSERT_TRUE(after.send_all(get_request(port, "/relays.json")));
  EXPECT_EQ(after.read_response().rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(RelayServerTest, ClientReconnectsAfterTheRelayRestarts) {
  const auto ka = key_of(1);
  const auto kb = key_of(2);
  auto a = connect(ka);
  auto b = connect(kb);
  const std::uint16_t port = server_->port();

  block_on(rt_.executor(), server_->stop());
  server_.reset();
  EXPECT_TRUE(eventually([&] { return a->state() != RelayState::Connected; }));
  EXPECT_TRUE(eventually([&] { return b->state() != RelayState::Connected; }));
  // While disconnected, send refuses the datagram instead of keeping it for the next connection.
  EXPECT_FALSE(a->send(kb.public_key(), payload(10, 1)));

  RelayServerOptions o;
  // The clients keep the URL they were started with, so the new server must come back on the same
  // port.
  o.port = port;
  start_server(o);
  EXPECT_TRUE(eventually([&] { return a->state() == RelayState::Connected; }));
  EXPECT_TRUE(eventually([&] { return b->state() == RelayState::Connected; }));
  EXPECT_EQ(a->stats().connects, 2u);
  // A client can report Connected before the relay has registered it, and a datagram sent in that
  // gap would be dropped as unknown.
  ASSERT_TRUE(eventually([&] { return server_->clients() == 2; }));
  EXPECT_TRUE(a->send(kb.public_key(), payload(10, 2)));
  auto got = recv_within(*b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, payload(10, 2));
}

TEST_F(RelayServerTest, StateChangesAreAwaitableAndStopEndsReceives) {
  const auto ka = key_of(1);
  auto c = RelayClient::start(rt_.executor(), server_->url(), ka, fast_options());
  ASSERT_TRUE(c.has_value());
  auto client = *c;
  RelayState s = client->state();
  for (int i = 0; i < 5 && s != RelayState::Connected; ++i) {
    // Passes the last state seen and gets the next different one, so a change between two calls is
    // not missed. The count keeps a client that flips between states from looping forever.
    s = block_on(rt_.executor(), client->state_changed(s));
  }
  EXPECT_EQ(s, RelayState::Connected);

  // A receive waiting when stop() comes ends with none.
  std::promise<std::optional<RelayDatagram>> got;
  auto fut = got.get_future();
  // block_on holds its thread until the receive ends, so it needs one of its own while this thread
  // calls stop().
  std::thread waiter([&] { got.set_value(block_on(rt_.executor(), client->recv())); });
  // Gives the receive time to start waiting, so that stop() meets a pending one.
  std::this_thread::sleep_for(20ms);
  block_on(rt_.executor(), client->stop());
  waiter.join();
  EXPECT_FALSE(fut.get().has_value());
  EXPECT_EQ(client->state(), RelayState::Disconnected);
  EXPECT_FALSE(client->send(ka.public_key(), payload(3, 1)));
  // The state already differs from the one passed in, so this returns at once even though the
  // client has stopped.
  EXPECT_EQ(block_on(rt_.executor(), client->state_changed(RelayState::Connected)), RelayState::Disconnected);
  block_on(rt_.executor(), client->stop());  // idempotent
  EXPECT_TRUE(eventually([&] { return server_->clients() == 0; }));
}

TEST(RelayClientStartTest, RefusesBadUrlsAndOptions) {
  node::runtime::Runtime rt(1);
  const auto key = key_of(1);
  EXPECT_FALSE(RelayClient::start(rt.executor(), "ws://127.0.0.1:1/", key).has_value());
  EXPECT_FALSE(RelayClient::start(rt.executor(), "not a url", key).has_value());
  RelayClientOptions o;
  o.max_datagram = proto::kMaxFrameDatagram + 1;
  EXPECT_FALSE(RelayClient::start(rt.executor(), "http://127.0.0.1:1/", key, o).has_value());
  // Resets the options, so the small send queue is the only fault in the next attempt.
  o = {};
  o.send_queue_bytes = 100;
  EXPECT_FALSE(RelayClient::start(rt.executor(), "http://127.0.0.1:1/", key, o).has_value());
  // Nobody listening: the client keeps trying and stops cleanly.
  auto c = RelayClient::start(rt.executor(), "http://127.0.0.1:1/", key, fast_options());
  ASSERT_TRUE(c.has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_NE((*c)->state(), RelayState::Connected);
  block_on(rt.executor(), (*c)->stop());
}

TEST(RelayTlsTest, HttpsRelayForwardsWithATrustedCertificate) {
  node::runtime::Runtime rt(2);
  const auto cert = node::http::testing::make_self_signed_cert("localhost", "DNS:localhost,IP:127.0.0.1");
  RelayServerOptions o;
  o.tls_cert_pem = cert.cert_pem;
  o.tls_key_pem = cert.key_pem;
  auto server = RelayServer::start(rt.executor(), o);
  ASSERT_TRUE(server.has_value()) << server.error().display();
  EXPECT_EQ((*server)->url().rfind("https://127.0.0.1:", 0), 0u);

  RelayClientOptions co = fast_options();
  // A self-signed certificate is its own issuer, so trusting it directly is enough for the chain
  // to verify.
  co.trusted_ca_pem = {cert.cert_pem};
  const auto ka = key_of(1);
  const auto kb = key_of(2);
  auto a = RelayClient::start(rt.executor(), (*server)->url(), ka, co);
  auto b = RelayClient::start(rt.executor(), (*server)->url(), kb, co);
  // Without trusting the certificate the handshake fails.
  auto untrusting = RelayClient::start(rt.executor(), (*server)->url(), key_of(3), fast_options());
  ASSERT_TRUE(a && b && untrusting);
  EXPECT_TRUE(eventually([&] { return (*a)->state() == RelayState::Connected; }));
  EXPECT_TRUE(eventually([&] { return (*b)->state() == RelayState::Connected; }));
  EXPECT_TRUE((*a)->send(kb.public_key(), payload(3000, 1)));
  auto got = recv_within(**b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, payload(3000, 1));
  // Checked after the trusting pair has connected and exchanged a datagram, so the third client
  // had the same server up and time to try.
  EXPECT_EQ((*untrusting)->stats().connects, 0u);
  EXPECT_EQ((*server)->clients(), 2u);
  for (auto* c : {&*a, &*b, &*untrusting}) {
    block_on(rt.executor(), (*c)->stop());
  }
  block_on(rt.executor(), (*server)->stop());
}

using testing::RelayProgram;

TEST(RelayProgramTest, ServesItsRelayListAndRelayAndStopsOnSigterm) {
  node::runtime::Runtime rt(2);
  // Port 0 lets the system choose; the program reports the port it got in its JSON.
  auto program = std::make_unique<RelayProgram>(0);
  ASSERT_TRUE(program->json().is_object());
  const std::string url = program->json().at("url");
  const std::string list_url = program->json().at("relays_url");
  const std::uint16_t port = program->json().at("port");
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(list_url, url + "relays.json");

  auto relays = block_on(rt.executor(), node::transport::fetch(list_url));
  ASSERT_TRUE(relays.has_value()) << relays.error().display();
  ASSERT_EQ(relays->relays.size(), 1u);
  EXPECT_EQ(relays->relays[0].iroh_relay, url);
  ASSERT_EQ(relays->relay_urls().size(), 1u);
  EXPECT_EQ(relays->relay_urls()[0].url, url);

  const auto ka = key_of(1);
  const auto kb = key_of(2);
  auto a = *RelayClient::start(rt.executor(), relays->relay_urls()[0].url, ka, fast_options());
  auto b = *RelayClient::start(rt.executor(), url, kb, fast_options());
  ASSERT_TRUE(eventually([&] { return a->state() == RelayState::Connected && b->state() == RelayState::Connected; }));

  const int status = program->terminate();
  // Tells a normal exit from death by signal: a program that did not handle SIGTERM would fail
  // here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(eventually([&] { return a->state() != RelayState::Connected; }));

  // The new program is started before the old object is destroyed, so the port has to be free
  // already, which terminate() saw to by ending the old process.
  program = std::make_unique<RelayProgram>(port);
  ASSERT_TRUE(program->json().is_object());
  EXPECT_TRUE(eventually([&] { return a->state() == RelayState::Connected && b->state() == RelayState::Connected; }));
  // Both may be up before the relay has registered the second login.
  ASSERT_TRUE(eventually([&] {
    // Sends again on each poll, since a datagram for an id not yet registered is lost. Extra
    // copies do no harm, because one arrival is enough.
    a->send(kb.public_key(), payload(20, 1));
    return b->try_recv().has_value();
  }));
  block_on(rt.executor(), a->stop());
  block_on(rt.executor(), b->stop());
}

TEST(RelayProgramTest, IceServerOptionsFillTheRelayList) {
  node::runtime::Runtime rt(1);
  // The option is repeated, and each use adds a server to the list in the order given.
  RelayProgram program(0, {"--ice-server", "stun:127.0.0.1:3478", "--ice-server", "turn:127.0.0.1:3478?transport=udp"});
  ASSERT_TRUE(program.json().is_object());
  auto relays = block_on(rt.executor(), node::transport::fetch(program.json().at("relays_url")));
  ASSERT_TRUE(relays.has_value()) << relays.error().display();
  ASSERT_EQ(relays->relays.size(), 1u);
  const auto& r = relays->relays[0];
  EXPECT_EQ(r.signal, "ws://127.0.0.1:" + std::to_string(program.json().at("port").get<int>()) + "/signal");
  ASSERT_EQ(r.ice_servers.size(), 2u);
  EXPECT_EQ(r.ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(r.ice_servers[1].urls, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
  // No credentials were passed, so the field is absent rather than an empty string.
  EXPECT_FALSE(r.ice_servers[0].username.has_value());
}

}  // namespace
}  // namespace velnar::tools::relay
