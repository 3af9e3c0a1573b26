// The relay's signalling endpoint at /signal: provider hellos, replacement,
// browser routing, the limits, and the node's own session against it (plain and TLS).
#include "tools/relay/signal_hub.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/http/testing/test_cert.hpp"
#include "node/shared/integrations/transport/webrtc/session.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/eventually.hpp"
#include "signal/sign.hpp"
#include "tools/relay/relay_server.hpp"
#include "tools/relay/testing/relay_program.hpp"

namespace velnar::tools::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using node::runtime::block_on;
using namespace std::chrono_literals;

using node::runtime::testing::eventually;

signal::NodeKey signal_key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return signal::NodeKey::from_bytes(seed);
}

std::string hex32(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}

// A blocking WebSocket client of the signalling endpoint.
class Client {
 public:
  // Connects from `source`, a loopback address of the test's choosing, and
  // `source_port` (0 for any), with a receive buffer of `receive_buffer` bytes
  // when not 0.
  Client(std::uint16_t port, std::string_view role, std::string_view source = "127.0.0.1", int receive_buffer = 0,
         std::uint16_t source_port = 0) {
    ws_.next_layer().open(tcp::v4());
    if (receive_buffer != 0) {
      ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    ws_.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), source_port));
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/signal?role=" + std::string(role));
    ws_.text(true);
  }
  std::optional<json> read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) {
      return std::nullopt;
    }
    return json::parse(beast::buffers_to_string(b.data()));
  }
  // The next message of type `t`, skipping others; none at the end.
  std::optional<json> read_type(std::string_view t) {
    for (;;) {
      auto m = read();
      if (!m || (*m)["t"] == t) {
        return m;
      }
    }
  }
  void write(const std::string& text) {
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
  }
  void write(const json& j) { write(j.dump()); }
  std::uint16_t close_code() const { return ws_.reason().code; }

  // Challenge, hello with `key`, ready.
  bool hello(const signal::NodeKey& key) {
    auto challenge = read();
    if (!challenge || (*challenge)["t"] != "challenge") {
      return false;
    }
    auto nonce = signal::Nonce::parse((*challenge)["nonce"].get<std::string>());
    write(signal::write_message(key.hello(*nonce)));
    auto ready = read();
    return ready && (*ready)["t"] == "ready";
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

class SignalHubTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (server_) {
      block_on(rt_.executor(), server_->stop());
    }
  }
  void start(RelayServerOptions o = {}) {
    auto s = RelayServer::start(rt_.executor(), std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    server_ = std::move(*s);
  }
  const SignalHub& hub() const { return server_->signal_hub(); }

  node::runtime::Runtime rt_{2};
  std::unique_ptr<RelayServer> server_;
};

TEST_F(SignalHubTest, ABadHelloGetsAnErrorAndAClose) {
  const auto key = signal_key_of(1);
  const auto other = signal_key_of(2);
  struct Case {
    std::string name;
    std::function<std::string(const signal::Nonce&)> hello;
  };
  const std::vector<Case> cases = {
      {"signed for another nonce",
       [&](const signal::Nonce&) { return signal::write_message(key.hello(signal::Nonce())); }},
      {"another key's signature",
       [&](const signal::Nonce& n) {
         auto h = std::get<signal::ProviderToServer::Hello>(other.hello(n).value);
         h.node_id = key.node_id();
         return signal::write_message(signal::ProviderToServer{h});
       }},
      {"not JSON", [](const signal::Nonce&) { return std::string("hello?"); }},
      // The identity point verifies R = B, s = 1 over any message under plain Ed25519.
      {"the identity point with R = B and s = 1",
       [](const signal::Nonce&) {
         return json{{"t", "hello"},
                     {"node_id", "01" + std::string(62, '0')},
                     {"sig", std::string("58") + std::string(62, '6') + "01" + std::string(62, '0')}}
             .dump();
       }},
      {"a repeated key",
       [&](const signal::Nonce& n) {
         std::string text = signal::write_message(key.hello(n));
         text.insert(1, R"("t":"answer",)");
         return text;
       }},
      {"another tag", [](const signal::Nonce&) { return std::string(R"({"t":"answer"})"); }},
      {"an upper-case node id",
       [&](const signal::Nonce& n) {
         json j = json::parse(signal::write_message(key.hello(n)));
         std::string id = j["node_id"];
         for (char& ch : id) {
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }
         j["node_id"] = id;
         return j.dump();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client p(server_->port(), "provider");
    auto challenge = p.read();
    ASSERT_TRUE(challenge);
    const std::string nonce_hex = (*challenge)["nonce"];
    EXPECT_EQ(nonce_hex.size(), 64u);
    p.write(c.hello(*signal::Nonce::parse(nonce_hex)));
    auto error = p.read();
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["t"], "error");
    EXPECT_EQ((*error)["code"], "bad_request");
    EXPECT_FALSE(p.read());
    EXPECT_EQ(p.close_code(), kSignalClosePolicy);
  }
  EXPECT_EQ(hub().providers(), 0u);
  EXPECT_EQ(hub().stats().refused_hellos, cases.size());

  // Every challenge is fresh.
  Client a(server_->port(), "provider");
  Client b(server_->port(), "provider");
  EXPECT_NE((*a.read())["nonce"], (*b.read())["nonce"]);
}

TEST_F(SignalHubTest, TheSameNodeIdTwiceClosesTheOlderWith4000) {
  const auto key = signal_key_of(1);
  Client older(server_->port(), "provider");
  ASSERT_TRUE(older.hello(key));
  Client newer(server_->port(), "provider");
  ASSERT_TRUE(newer.hello(key));
  EXPECT_FALSE(older.read());
  EXPECT_EQ(older.close_code(), kSignalCloseReplaced);
  EXPECT_EQ(hub().providers(), 1u);
  EXPECT_EQ(hub().stats().replaced, 1u);

  // The registration is the newer one's: a browser's offer reaches it.
  Client browser(server_->port(), "browser");
  ASSERT_TRUE(browser.read());  // its session
  browser.write(json{{"t", "offer"}, {"node", key.node_id().hex()}, {"call", hex32(1)}, {"sdp", "v=0"}});
  auto offer = newer.read();
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["t"], "offer");
}

TEST_F(SignalHubTest, BrowsersAndHostsTradeOffersAnswersAndCandidates) {
  const auto key = signal_key_of(1);
  Client host(server_->port(), "provider");
  ASSERT_TRUE(host.hello(key));
  Client browser(server_->port(), "browser");
  auto session = browser.read();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["t"], "session");
  const std::string sid = (*session)["session"];
  EXPECT_TRUE(signal::SessionId::parse(sid).has_value());

  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  browser.write(json{{"t", "offer"}, {"node", key.node_id().hex()}, {"call", hex32(7)}, {"sdp", sdp}});
  auto offer = host.read();
  ASSERT_TRUE(offer);
  auto read = signal::read_message(offer->dump());
  ASSERT_TRUE(read) << read.error();
  const auto& o = std::get<signal::ServerToProvider::Offer>(read->value);
  EXPECT_EQ(o.from.hex(), sid);
  EXPECT_EQ(o.call.hex(), hex32(7));
  EXPECT_EQ(o.sdp, sdp);

  browser.write(json{{"t", "candidate"}, {"node", key.node_id().hex()}, {"call", hex32(7)},
                     {"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}}});
  auto candidate = host.read();
  ASSERT_TRUE(candidate);
  EXPECT_EQ((*candidate)["from"], sid);
  EXPECT_EQ((*candidate)["candidate"]["candidate"], "candidate:1 1 udp 1 127.0.0.1 9 typ host");

  // A second host answering a call never offered to it reaches nobody.
  Client intruder(server_->port(), "provider");
  ASSERT_TRUE(intruder.hello(signal_key_of(2)));
  intruder.write(signal::write_message(signal_key_of(2).answer(o.from, o.call, sdp, "v=0 forged")));

  const std::string answer_sdp = "v=0\r\na=answer\r\n";
  host.write(signal::write_message(key.answer(o.from, o.call, sdp, answer_sdp)));
  auto answer = browser.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["t"], "answer");
  EXPECT_EQ((*answer)["node"], key.node_id().hex());
  EXPECT_EQ((*answer)["sdp"], answer_sdp);
  auto sig = signal::Sig::parse((*answer)["sig"].get<std::string>());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(signal::verify_answer(key.node_id(), o.call, sdp, answer_sdp, *sig));

  host.write(signal::write_message(signal::ProviderToServer{signal::ProviderToServer::Candidate{o.from, o.call, {}}}));
  auto back = browser.read();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["t"], "candidate");
  EXPECT_TRUE((*back)["candidate"].is_null());
  host.write(signal::write_message(signal::ProviderToServer{
      signal::ProviderToServer::Error{o.from, o.call, signal::ErrorCode::Timeout, "too slow"}}));
  auto error = browser.read();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "timeout");
  EXPECT_EQ((*error)["message"], "too slow");
  EXPECT_EQ(hub().browsers(), 1u);
}

TEST_F(SignalHubTest, AnUnknownNodeGivesNotFoundAndBadMessagesBadRequest) {
  Client browser(server_->port(), "browser");
  ASSERT_TRUE(browser.read());
  browser.write(json{{"t", "offer"}, {"node", signal_key_of(5).node_id().hex()}, {"call", hex32(1)}, {"sdp", "v=0"}});
  auto error = browser.read();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["t"], "error");
  EXPECT_EQ((*error)["code"], "not_found");
  EXPECT_EQ((*error)["call"], hex32(1));
  for (const std::string& bad : {std::string("[]"), std::string(R"({"t":"offer","call":"x"})"),
                                std::string(R"({"t":"answer"})")}) {
    SCOPED_TRACE(bad);
    browser.write(bad);
    auto e = browser.read();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["code"], "bad_request");
  }
}

TEST_F(SignalHubTest, AnOversizedMessageClosesTheConnection) {
  Client browser(server_->port(), "browser");
  ASSERT_TRUE(browser.read());
  browser.write(json{{"t", "offer"}, {"node", signal_key_of(5).node_id().hex()}, {"call", hex32(1)},
                     {"sdp", std::string(64 * 1024, 'a')}});
  EXPECT_FALSE(browser.read());
  EXPECT_EQ(browser.close_code(), 1009);
  EXPECT_TRUE(eventually([&] { return hub().browsers() == 0; }));
}

TEST_F(SignalHubTest, AProviderWithoutAHelloInTimeIsClosed) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.signal.hello_timeout = 200ms;
  o.ice_servers = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"};
  start(o);
  Client p(server_->port(), "provider");
  ASSERT_TRUE(p.read());  // the challenge
  auto error = p.read();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "timeout");
  EXPECT_FALSE(p.read());
  EXPECT_EQ(p.close_code(), kSignalClosePolicy);

  // The list carries the ICE servers and this endpoint.
  const json list = json::parse(server_->list_json());
  EXPECT_EQ(list["relays"][0]["signal"], "ws://127.0.0.1:" + std::to_string(server_->port()) + "/signal");
  EXPECT_EQ(list["relays"][0]["ice_servers"],
            json::parse(R"([{"urls":"stun:127.0.0.1:3478"},{"urls":"turn:127.0.0.1:3478"}])"));
}

// Messages of the wrong shape: a browser is told, a host's are dropped, and
// neither connection is stranded: each still works, and once closed both are
// gone from the hub.
TEST_F(SignalHubTest, MalformedMessagesNeitherForwardNorStrandAConnection) {
  const auto key = signal_key_of(1);
  const std::string id = key.node_id().hex();
  auto host = std::make_unique<Client>(server_->port(), "provider");
  ASSERT_TRUE(host->hello(key));
  auto browser = std::make_unique<Client>(server_->port(), "browser");
  auto session = browser->read();
  ASSERT_TRUE(session);
  const std::string sid = (*session)["session"];
  const std::string offer = json{{"t", "offer"}, {"node", id}, {"call", hex32(1)}, {"sdp", "v=0"}}.dump();
  const std::vector<std::pair<std::string, std::string>> from_browser = {
      {"a number as t", json{{"t", 7}, {"node", id}, {"call", hex32(2)}, {"sdp", "v=0"}}.dump()},
      {"a repeated key", offer.substr(0, offer.size() - 1) + R"(,"sdp":"v=1"})"},
      {"text after a NUL", offer + std::string(1, '\0') + "junk"},
      {"a number as sdp", json{{"t", "offer"}, {"node", id}, {"call", hex32(3)}, {"sdp", 1}}.dump()},
      {"a number beyond a double",
       R"({"t":"candidate","node":")" + id + R"(","call":")" + hex32(5) + R"(","candidate":{"n":1e999}})"},
      {"deep nesting", R"({"t":"candidate","node":")" + id + R"(","call":")" + hex32(4) + R"(","candidate":)" +
                           std::string(200, '[') + std::string(200, ']') + "}"},
  };
  for (const auto& [name, text] : from_browser) {
    SCOPED_TRACE(name);
    browser->write(text);
    auto e = browser->read();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["t"], "error");
    EXPECT_EQ((*e)["code"], "bad_request");
  }
  const std::vector<std::pair<std::string, std::string>> from_host = {
      {"a number as t", json{{"t", 7}, {"to", sid}, {"call", hex32(1)}}.dump()},
      {"a number as code", json{{"t", "error"}, {"to", sid}, {"call", hex32(1)}, {"code", 7}}.dump()},
      {"an array as message",
       json{{"t", "error"}, {"to", sid}, {"call", hex32(1)}, {"code", "timeout"}, {"message", {1}}}.dump()},
      {"a repeated key", R"({"t":"error","t":"answer","to":")" + sid + R"(","call":")" + hex32(1) + R"("})"},
  };
  // The call is offered, so a well-formed reply would be forwarded.
  browser->write(offer);
  ASSERT_TRUE(host->read_type("offer"));
  for (const auto& [name, text] : from_host) {
    SCOPED_TRACE(name);
    host->write(text);
  }
  // Only the well-formed reply after them reaches the browser.
  host->write(signal::write_message(signal::ProviderToServer{signal::ProviderToServer::Error{
      *signal::SessionId::parse(sid), *signal::CallId::parse(hex32(1)), signal::ErrorCode::Timeout, "late"}}));
  auto reply = browser->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"], "late");
  EXPECT_EQ(hub().stats().bad_messages, from_browser.size() + from_host.size());
  host.reset();
  browser.reset();
  EXPECT_TRUE(eventually([&] { return hub().connections() == 0 && hub().browsers() == 0 && hub().providers() == 0; }));
}

// A browser offering call after call is remembered for its last calls only:
// a reply to a call it offered long ago is dropped, one to its latest arrives.
TEST_F(SignalHubTest, ABrowserSessionRemembersItsLatestCallsOnly) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.signal.calls_per_session = 8;
  o.signal.offers_per_address = 1'000'000;  // the offers are what this test is about
  start(o);
  const auto key = signal_key_of(1);
  auto host = std::make_unique<Client>(server_->port(), "provider");
  ASSERT_TRUE(host->hello(key));
  auto browser = std::make_unique<Client>(server_->port(), "browser");
  auto session = browser->read();
  ASSERT_TRUE(session && session->contains("session"));
  const auto sid = *signal::SessionId::parse((*session)["session"].get<std::string>());
  constexpr int kCalls = 5000;
  for (int i = 0; i < kCalls; ++i) {
    browser->write(json{{"t", "offer"}, {"node", key.node_id().hex()}, {"call", hex32(i)}, {"sdp", "v=0"}});
  }
  // Offers the host's queue had no room for are answered with an error: skipped here.
  auto next = [&] {
    std::optional<json> m;
    while ((m = browser->read()) && (*m)["code"] == "internal" && (*m)["node"] == key.node_id().hex()) {
    }
    return m;
  };
  // An offer to an unknown host comes back once every offer before it was handled.
  browser->write(json{{"t", "offer"}, {"node", signal_key_of(9).node_id().hex()}, {"call", hex32(0)}, {"sdp", "v=0"}});
  auto unknown = next();
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["code"], "not_found");
  EXPECT_EQ(hub().calls(), 8u);
  for (const int call : {0, kCalls - 1}) {
    host->write(signal::write_message(signal::ProviderToServer{signal::ProviderToServer::Error{
        sid, *signal::CallId::parse(hex32(call)), signal::ErrorCode::Timeout, std::to_string(call)}}));
  }
  auto reply = next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"], std::to_string(kCalls - 1));
  EXPECT_EQ(hub().calls(), 8u);
}

// Browser sessions flood a host that has stopped reading, until its queue
// holds all it may of theirs: a good browser's offer still takes a place in it
// and reaches the host, the flooders are told of what they lost, and the good
// browser is not.
TEST_F(SignalHubTest, AFloodingBrowserLosesOnlyItsOwnMessages) {
  struct Case {
    std::string name;
    std::size_t queue_per_session;
    int flooders;
    std::string kind;  // what they flood with
    bool queue_full;   // the host's queue fills before a session's share does
  };
  const std::vector<Case> cases = {
      {"one session's offers", 32, 1, "offer", false},
      {"one session's candidates", 32, 1, "candidate", false},
      {"twelve sessions of one address", 32, 12, "offer", true},
      {"a share larger than the queue", 1024, 1, "offer", true},
  };
  const auto key = signal_key_of(1);
  const std::string id = key.node_id().hex();
  // Large messages fill the socket buffers toward the host quickly.
  const std::string bulk(60 * 1024, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    block_on(rt_.executor(), server_->stop());
    RelayServerOptions o;
    o.signal.queue_per_session = c.queue_per_session;
    o.signal.offers_per_address = 1'000'000;
    start(o);
    auto host = std::make_unique<Client>(server_->port(), "provider", "127.0.0.1", 4096);
    ASSERT_TRUE(host->hello(key));
    std::vector<std::unique_ptr<Client>> flooders;
    for (int f = 0; f < c.flooders; ++f) {
      flooders.push_back(std::make_unique<Client>(server_->port(), "browser"));
      ASSERT_TRUE(flooders.back()->read_type("session"));
    }
    auto lost = [&] { return hub().stats().dropped_share + hub().stats().dropped_full; };
    int sent = 0;
    // Rounds until the first loss, then a few more, so that each flooder loses some.
    int more = 4;
    for (int round = 0; round < 2000 && more > 0; ++round) {
      more -= lost() > 0 ? 1 : 0;
      for (auto& f : flooders) {
        json m{{"t", c.kind}, {"node", id}, {"call", hex32(sent++)}};
        if (c.kind == "offer") {
          m["sdp"] = bulk;
        } else {
          m["candidate"] = {{"candidate", bulk}};
        }
        f->write(m);
      }
    }
    ASSERT_GT(lost(), 0u) << sent << " sent";
    EXPECT_EQ(hub().stats().dropped_share > 0, !c.queue_full);
    EXPECT_EQ(hub().stats().dropped_full > 0, c.queue_full);

    Client good(server_->port(), "browser", "127.0.5.1");
    auto session = good.read_type("session");
    ASSERT_TRUE(session);
    const std::string sid = (*session)["session"];
    const std::string good_call = hex32(999999);
    good.write(json{{"t", "offer"}, {"node", id}, {"call", good_call}, {"sdp", "v=0 good"}});
    EXPECT_TRUE(eventually([&] { return hub().stats().displaced > 0 || !c.queue_full; }));
    EXPECT_EQ(hub().stats().displaced > 0, c.queue_full);

    // The host reads again: the good offer is among what waited for it.
    std::optional<json> offer;
    int before = 0;
    while ((offer = host->read_type("offer")) && (*offer)["from"] != sid) {
      ++before;
    }
    ASSERT_TRUE(offer) << "the good offer never reached the host";
    const SignalHubStats stats = hub().stats();
    RecordProperty(c.name, std::to_string(sent) + " sent, " + std::to_string(before) + " offers before the good one, " +
                               std::to_string(stats.dropped_share) + " over the share, " +
                               std::to_string(stats.dropped_full) + " queue full, " +
                               std::to_string(stats.displaced) + " displaced");
    EXPECT_EQ((*offer)["sdp"], "v=0 good");
    host->write(signal::write_message(
        key.answer(*signal::SessionId::parse(sid), *signal::CallId::parse(good_call), "v=0 good", "v=0 answer")));
    auto answer = good.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["t"], "answer") << answer->dump();

    // Each flooder is answered in the protocol's error shape for a call it sent.
    for (auto& f : flooders) {
      auto m = f->read();
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)["t"], "error");
      EXPECT_EQ((*m)["code"], "internal");
      EXPECT_EQ((*m)["node"], id);
      EXPECT_LT(std::stoi((*m)["call"].get<std::string>()), sent);
      EXPECT_TRUE((*m)["message"].is_string());
    }
    flooders.clear();
    host.reset();
  }
}

// Sockets the relay holds open on its listening address 127.0.0.1:`port`:
// entries of the TCP table with that local end that are not the listener and
// still have a descriptor (an inode; TIME_WAIT entries have none). The local
// address counts too: a client end bound to another loopback address can be
// given the listener's port number.
std::size_t server_sockets(std::uint16_t port) {
  char listening[16];
  std::snprintf(listening, sizeof listening, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == listening && state != "0A" && inode != "0") {
      ++n;
    }
  }
  return n;
}

// Many idle sessions from many addresses: the hub holds its limits, so the
// relay's descriptors stay bounded, and a good browser and a new host (each
// from an address of its own) still meet during the flood and after it.
TEST_F(SignalHubTest, ManyIdleSessionsLeaveRoomForAGoodBrowserAndANewHost) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.signal.max_connections = 64;
  o.signal.connections_per_address = 8;
  start(o);
  constexpr int kAddresses = 40;
  constexpr int kPerAddress = 25;
  std::vector<std::unique_ptr<Client>> flood;
  // The first client's end takes the relay's port number on another address,
  // as the system may give any of them: it is no socket of the relay's.
  flood.push_back(std::make_unique<Client>(server_->port(), "browser", "127.0.1.1", 0, server_->port()));
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      flood.push_back(std::make_unique<Client>(server_->port(), "browser", "127.0.1." + std::to_string(a + 1)));
    }
  }
  EXPECT_LE(hub().connections(), 64u);
  EXPECT_GT(hub().stats().refused_connections + hub().stats().evicted, 0u);
  // One socket per admitted connection, once the refused ones have closed.
  EXPECT_TRUE(eventually([&] { return server_sockets(server_->port()) <= 64; }))
      << server_sockets(server_->port()) << " sockets";

  auto meet = [&](std::string_view browser_from, std::string_view host_from, std::uint8_t seed, int call) {
    const auto key = signal_key_of(seed);
    Client host(server_->port(), "provider", host_from);
    ASSERT_TRUE(host.hello(key));
    Client browser(server_->port(), "browser", browser_from);
    auto session = browser.read();
    ASSERT_TRUE(session);
    ASSERT_EQ((*session)["t"], "session");
    browser.write(json{{"t", "offer"}, {"node", key.node_id().hex()}, {"call", hex32(call)}, {"sdp", "v=0"}});
    auto offer = host.read_type("offer");
    ASSERT_TRUE(offer);
    const auto from = *signal::SessionId::parse((*offer)["from"].get<std::string>());
    host.write(signal::write_message(key.answer(from, *signal::CallId::parse(hex32(call)), "v=0", "v=0 answer")));
    auto answer = browser.read_type("answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["sdp"], "v=0 answer");
  };
  {
    SCOPED_TRACE("during the flood");
    meet("127.0.2.1", "127.0.2.2", 1, 1);
  }
  EXPECT_LE(hub().connections(), 64u);
  flood.clear();
  EXPECT_TRUE(eventually([&] { return hub().connections() == 0; }));
  {
    SCOPED_TRACE("after the flood");
    meet("127.0.2.1", "127.0.2.2", 2, 2);
  }
  EXPECT_TRUE(eventually([&] { return server_sockets(server_->port()) == 0; }))
      << server_sockets(server_->port()) << " sockets";
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Resident memory of `pid` in KiB.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}

// The program with its defaults under a limit of 1,024 descriptors: a thousand
// idle browser sessions from a hundred addresses leave its descriptors and
// memory bounded, and a good browser and a new host still meet.
TEST(SignalProgramTest, AThousandIdleSessionsUnderADescriptorLimitOf1024) {
  testing::RelayProgram program(0, {}, 1024);
  ASSERT_TRUE(program.json().is_object());
  const std::uint16_t port = program.json().at("port");
  const pid_t pid = program.pid();
  const std::size_t rss_before = resident_kib(pid);
  std::vector<std::unique_ptr<Client>> flood;
  for (int a = 0; a < 100; ++a) {
    for (int i = 0; i < 10; ++i) {
      flood.push_back(std::make_unique<Client>(port, "browser", "127.0.3." + std::to_string(a + 1)));
    }
  }
  // The 512 admitted sessions, the listener and the program's own handful.
  EXPECT_TRUE(eventually([&] { return descriptors_of(pid) <= 512 + 32; })) << descriptors_of(pid);
  const std::size_t rss_during = resident_kib(pid);
  // Loose enough for a sanitizer build.
  EXPECT_LE(rss_during, rss_before + 256 * 1024) << rss_before << " KiB before";
  const auto key = signal_key_of(7);
  Client host(port, "provider", "127.0.4.1");
  ASSERT_TRUE(host.hello(key));
  Client browser(port, "browser", "127.0.4.2");
  auto session = browser.read();
  ASSERT_TRUE(session && (*session)["t"] == "session");
  browser.write(json{{"t", "offer"}, {"node", key.node_id().hex()}, {"call", hex32(1)}, {"sdp", "v=0"}});
  auto offer = host.read_type("offer");
  ASSERT_TRUE(offer);
  flood.clear();
  EXPECT_TRUE(eventually([&] { return descriptors_of(pid) <= 32; })) << descriptors_of(pid);
}

TEST(SignalAddressGroupTest, IPv4AddressesStandAloneAndIPv6ByTheir64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, group] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(address_group(address), group);
  }
}

// Offers from one address to one host are capped within a window, over all
// its sessions: a flood cannot hold a host's unconnected calls, while a
// browser elsewhere, and the same address once the window has passed, are served.
TEST_F(SignalHubTest, OffersFromOneAddressToOneHostAreCappedForAWhile) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.signal.offers_per_address = 3;
  o.signal.offer_window = 1500ms;
  start(o);
  const auto key = signal_key_of(1);
  const std::string id = key.node_id().hex();
  Client host(server_->port(), "provider", "127.0.0.1");
  ASSERT_TRUE(host.hello(key));
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 2; ++i) {
    flood.push_back(std::make_unique<Client>(server_->port(), "browser", "127.0.1.1"));
    ASSERT_TRUE(flood.back()->read_type("session"));
  }
  // Whether an offer reaches the host. An offer to an unknown host after it
  // is answered once the first has been handled; a refusal comes before.
  int call = 0;
  const std::string unknown = signal_key_of(9).node_id().hex();
  auto offer = [&](Client& browser) {
    const std::string c = hex32(++call);
    browser.write(json{{"t", "offer"}, {"node", id}, {"call", c}, {"sdp", "v=0"}});
    browser.write(json{{"t", "offer"}, {"node", unknown}, {"call", c}, {"sdp", "v=0"}});
    bool refused = false;
    for (;;) {
      auto m = browser.read_type("error");
      if (!m || (*m)["code"] == "not_found") {
        break;
      }
      refused = (*m)["node"] == id && (*m)["call"] == c && (*m)["code"] == "internal" &&
                (*m)["message"] == "Too many calls from this address wait for this host; try again later.";
    }
    if (!refused) {
      auto got = host.read_type("offer");
      EXPECT_TRUE(got && (*got)["call"] == c);
    }
    return !refused;
  };
  EXPECT_TRUE(offer(*flood[0]));
  EXPECT_TRUE(offer(*flood[1]));
  EXPECT_TRUE(offer(*flood[0]));
  EXPECT_FALSE(offer(*flood[1]));  // the same address, another session

  Client good(server_->port(), "browser", "127.0.2.1");
  ASSERT_TRUE(good.read_type("session"));
  EXPECT_TRUE(offer(good));
  std::this_thread::sleep_for(1600ms);
  EXPECT_TRUE(offer(*flood[0]));
  EXPECT_EQ(hub().stats().refused_offers, 1u);
}

// Hosts from one address are capped, and hosts together leave places for
// browsers; a host idle long enough makes room for a newcomer.
TEST_F(SignalHubTest, HostsAreCappedByAddressAndLeavePlacesForBrowsers) {
  block_on(rt_.executor(), server_->stop());
  RelayServerOptions o;
  o.signal.max_connections = 8;
  o.signal.browser_reserve = 3;
  o.signal.providers_per_address = 2;
  o.signal.provider_idle = 1s;
  start(o);
  std::vector<std::unique_ptr<Client>> hosts;
  auto host_from = [&](std::string_view address, std::uint8_t seed) {
    hosts.push_back(std::make_unique<Client>(server_->port(), "provider", address));
    return hosts.back()->hello(signal_key_of(seed));
  };
  EXPECT_TRUE(host_from("127.0.1.1", 1));
  EXPECT_TRUE(host_from("127.0.1.1", 2));
  auto closed_with = [&](Client& c) {
    while (c.read()) {
    }
    return c.close_code();
  };
  EXPECT_FALSE(host_from("127.0.1.1", 3));  // a third key from the same address
  EXPECT_EQ(closed_with(*hosts.back()), kSignalCloseTryLater);
  EXPECT_TRUE(host_from("127.0.1.1", 2));  // a replacement adds none
  EXPECT_EQ(closed_with(*hosts[1]), kSignalCloseReplaced);
  EXPECT_TRUE(host_from("127.0.1.2", 4));
  EXPECT_TRUE(host_from("127.0.1.2", 5));
  EXPECT_TRUE(host_from("127.0.1.3", 6));
  EXPECT_TRUE(eventually([&] { return hub().providers() == 5u && hub().connections() == 5u; }));
  // The hosts' five places are taken; a sixth host is refused while they are busy.
  EXPECT_FALSE(host_from("127.0.1.4", 7));
  // The browsers' places are still free.
  std::vector<std::unique_ptr<Client>> browsers;
  for (int i = 0; i < 3; ++i) {
    browsers.push_back(std::make_unique<Client>(server_->port(), "browser", "127.0.2." + std::to_string(i + 1)));
    EXPECT_TRUE(browsers.back()->read_type("session"));
  }
  // Once idle, the host idle the longest gives its place to a newcomer.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(host_from("127.0.1.4", 7));
  EXPECT_EQ(hub().stats().evicted, 1u);
  EXPECT_TRUE(hub().has_provider(signal_key_of(7).node_id().hex()));
  EXPECT_TRUE(eventually([&] { return hub().providers() == 5u; }));
}

// The node's own session registers at the hub over ws and over wss on the same listener.
TEST_F(SignalHubTest, TheNodesSessionRegisters) {
  const auto cert = node::http::testing::make_self_signed_cert("relay", "IP:127.0.0.1");
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    block_on(rt_.executor(), server_->stop());
    RelayServerOptions o;
    if (tls) {
      o.tls_cert_pem = cert.cert_pem;
      o.tls_key_pem = cert.key_pem;
    }
    start(o);
    const std::string url = json::parse(server_->list_json())["relays"][0]["signal"];
    EXPECT_EQ(url.starts_with("wss://"), tls);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(4);
    node::runtime::CancelToken token;
    auto ctx = std::make_shared<node::transport::webrtc::Ctx>(rt_.executor(), nullptr, token,
                                                              signal::NodeKey::from_bytes(seed), nullptr);
    node::transport::webrtc::SessionOptions so;
    so.trusted_ca_pem = {cert.cert_pem};
    std::promise<void> ended;
    asio::co_spawn(rt_.executor(), node::transport::webrtc::run_session(ctx, url, {}, token, so),
                   [&](std::exception_ptr) { ended.set_value(); });
    EXPECT_TRUE(eventually([&] { return hub().providers() == 1; }));
    EXPECT_EQ(hub().stats().hellos, 1u);
    EXPECT_EQ(hub().stats().refused_hellos, 0u);

    // A browser's offer reaches the node, whose (stub) call ends at once.
    if (!tls) {
      Client browser(server_->port(), "browser");
      ASSERT_TRUE(browser.read());
      browser.write(json{{"t", "offer"}, {"node", ctx->key.node_id().hex()}, {"call", hex32(3)}, {"sdp", "v=0"}});
    }
    token.cancel();
    ended.get_future().wait();
    block_on(rt_.executor(), ctx->call_tasks.stop());
    EXPECT_TRUE(eventually([&] { return hub().providers() == 0; }));
  }
}

}  // namespace
}  // namespace velnar::tools::relay
