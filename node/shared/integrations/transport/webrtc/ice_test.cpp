#include "node/shared/integrations/transport/webrtc/ice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/shared/integrations/transport/webrtc/testing/fake_resolver.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport::webrtc {

namespace rtc {
void PrintTo(const SocketAddress& address, std::ostream* out) { *out << address.ip << " port " << address.port; }
}  // namespace rtc

namespace {

using namespace std::chrono_literals;
using rtc::SocketAddress;
using testing::FakeResolver;
using Clock = std::chrono::steady_clock;

IceServer server(std::vector<std::string> urls, std::optional<std::string> username = std::nullopt,
                 std::optional<std::string> credential = std::nullopt) {
  return IceServer{std::move(urls), std::move(username), std::move(credential)};
}

TEST(IceServersTest, KeepsStunAlwaysAndUdpTurnOnlyWithCredentials) {
  struct Case {
    std::string name;
    std::vector<IceServer> in;
    std::vector<IceServer> out;
  };
  const std::vector<std::string> three = {"stun:198.51.100.7", "turn:198.51.100.7:3478", "turns:198.51.100.7:5349"};
  const std::vector<std::string> mixed = {"turn:198.51.100.7:3478?transport=tcp", "turn:198.51.100.7:3478?transport=udp",
                                          "STUN:198.51.100.7", "turns:198.51.100.7", "stun:198.51.100.7"};
  const Case cases[] = {
      {"no credentials", {server(three)}, {server({"stun:198.51.100.7"}, "", "")}},
      {"user without credential", {server(three, "u", "")}, {server({"stun:198.51.100.7"}, "", "")}},
      {"credential without user", {server(three, std::nullopt, "p")}, {server({"stun:198.51.100.7"}, "", "")}},
      {"empty user", {server(three, "", "p")}, {server({"stun:198.51.100.7"}, "", "")}},
      {"credentials", {server(three, "u", "p")}, {server({"stun:198.51.100.7", "turn:198.51.100.7:3478"}, "u", "p")}},
      {"tcp turn, other cases and secure schemes",
       {server(mixed, "u", "p")},
       {server({"turn:198.51.100.7:3478?transport=udp", "stun:198.51.100.7"}, "u", "p")}},
      {"tcp anywhere in the URL", {server({"turn:relay:3478?x=transport=tcp"}, "u", "p")}, {}},
      {"the bare scheme passes, shorter texts do not", {server({"stun", "stun:", "turn:"})}, {server({"stun:"}, "", "")}},
      {"a server without URLs left is missing, order kept",
       {server({"stun:a"}), server({"turns:b", "turn:b"}), server({"turn:c"}, "u", "p")},
       {server({"stun:a"}, "", ""), server({"turn:c"}, "u", "p")}},
      {"empty input", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ice_servers(c.in), c.out);
  }
}

TEST(IceHostPortTest, ReadsHostAndPortWithDefaults) {
  using HostPort = std::pair<std::string, std::uint16_t>;
  struct Case {
    std::string url;
    std::optional<HostPort> want;
  };
  const Case cases[] = {
      {"stun:198.51.100.7", HostPort{"198.51.100.7", 3478}},
      {"turns:relay", HostPort{"relay", 5349}},
      {"turns:relay:443", HostPort{"relay", 443}},
      {"turn:[2001:db8::1]:3479", HostPort{"2001:db8::1", 3479}},
      {"turn:[2001:db8::1]", HostPort{"2001:db8::1", 3478}},
      {"turn:[2001:db8::1]junk:1", HostPort{"2001:db8::1", 3478}},
      {"turn:relay:3478?transport=udp", HostPort{"relay", 3478}},
      {"stun:relay?x=:1", HostPort{"relay", 3478}},
      {"turn:relay:+3478", HostPort{"relay", 3478}},
      {"turn:relay:65535", HostPort{"relay", 65535}},
      {"turn:relay:0", HostPort{"relay", 0}},
      {"TURNS:relay", HostPort{"relay", 3478}},
      {"stun:2001:db8::1", HostPort{"2001:db8:", 1}},
      {"relay", std::nullopt},
      {"turn:[2001:db8::1", std::nullopt},
      {"turn:[]:3478", std::nullopt},
      {"turn:[::1]:", std::nullopt},
      {"turn:relay:", std::nullopt},
      {"turn:relay:+", std::nullopt},
      {"turn:relay:-1", std::nullopt},
      {"turn:relay:65536", std::nullopt},
      {"turn:relay:99999999999999999999", std::nullopt},
      {"turn:relay:34a", std::nullopt},
      {"turn:relay: 3478", std::nullopt},
      {"turn::3478", std::nullopt},
      {"stun:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ice_host_port(c.url), c.want);
  }
}

TEST(RouteSourceTest, GivesTheLoopbackSourceAndNoneWithoutARoute) {
  EXPECT_EQ(route_source(SocketAddress{"127.0.0.1", 3478}), "127.0.0.1");
  EXPECT_EQ(route_source(SocketAddress{"127.0.0.9", 9}), "127.0.0.1");
  EXPECT_EQ(route_source(SocketAddress{"::1", 3478}), "::1");
  // The tests run in a network namespace with only loopback (scripts/netns-run).
  EXPECT_EQ(route_source(SocketAddress{"192.0.2.1", 9}), std::nullopt) << "not run inside its own network namespace?";
  EXPECT_EQ(route_source(SocketAddress{"2001:db8::1", 9}), std::nullopt);
  EXPECT_EQ(route_source(SocketAddress{"relay.test", 9}), std::nullopt);
  EXPECT_EQ(route_source(SocketAddress{"", 9}), std::nullopt);
}

TEST(PickBindsTest, KeepsEachAddressOnceOrFallsBackToTheWildcard) {
  using Candidates = std::vector<std::optional<std::string>>;
  struct Case {
    std::string name;
    Candidates in;
    std::vector<SocketAddress> want;
  };
  const std::vector<SocketAddress> wildcard = {{"0.0.0.0", 0}};
  const Case cases[] = {
      {"mixed",
       {std::nullopt, "10.0.0.5", "10.0.0.5", "::", "2001:db8::5"},
       {{"10.0.0.5", 0}, {"2001:db8::5", 0}}},
      {"empty", {}, wildcard},
      {"only absent", {std::nullopt, std::nullopt}, wildcard},
      {"only unspecified", {"0.0.0.0", "::"}, wildcard},
      {"first occurrence keeps its place", {"::1", "127.0.0.1", "::1"}, {{"::1", 0}, {"127.0.0.1", 0}}},
      {"equal addresses in other spellings", {"2001:DB8:0::5", "2001:db8::5"}, {{"2001:db8::5", 0}}},
      {"scope dropped", {"fe80::1%1", "fe80::1"}, {{"fe80::1", 0}}},
      {"not an address", {"relay.test", ""}, wildcard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_binds(c.in), c.want);
  }
}

std::vector<SocketAddress> binds(std::vector<IceServer> servers, std::shared_ptr<Resolver> resolver,
                                 std::chrono::milliseconds limit = 3s) {
  return run_task(udp_binds(std::move(servers), std::move(resolver), limit));
}

TEST(UdpBindsTest, UsesTheWildcardWhenNothingRoutes) {
  // Inside the namespace the probe toward the default route gives none.
  EXPECT_EQ(binds({}, nullptr), (std::vector<SocketAddress>{{"0.0.0.0", 0}}));
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answer("relay.test", {"198.51.100.7"});
  EXPECT_EQ(binds({server({"stun:relay.test", "stun:", "stun:2001:db8::1"})}, resolver),
            (std::vector<SocketAddress>{{"0.0.0.0", 0}}));
}

TEST(UdpBindsTest, BindsTheSourceTowardALoopbackServer) {
  // The system resolver takes IP literals as they are.
  EXPECT_EQ(binds({server({"stun:127.0.0.1:40000"})}, nullptr), (std::vector<SocketAddress>{{"127.0.0.1", 0}}));
  EXPECT_EQ(binds({server({"stun:[::1]:40000"}), server({"stun:127.0.0.1"})}, nullptr),
            (std::vector<SocketAddress>{{"::1", 0}, {"127.0.0.1", 0}}));
}

TEST(UdpBindsTest, ResolvesEveryUrlInOrderAndUsesEveryAddress) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answer("relay.test", {"127.0.0.1", "::1"});
  resolver->answer("::1", {"::1"});
  resolver->answer("other.test", {"garbage", "127.0.0.2"});
  const std::vector<IceServer> servers = {
      server({"stun:relay.test:3479", "stun:", "turn:[::1]:3478?transport=udp"}, "u", "p"),
      server({"stun:2001:db8::1"}),
      server({"stun:other.test"}),
  };
  EXPECT_EQ(binds(servers, resolver), (std::vector<SocketAddress>{{"127.0.0.1", 0}, {"::1", 0}}));
  using Asked = std::vector<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(resolver->asked(),
            (Asked{{"relay.test", 3479}, {"::1", 3478}, {"2001:db8:", 1}, {"other.test", 3478}}));
}

TEST(UdpBindsTest, GivesUpALookupThatNeverAnswersAndGoesOn) {
  constexpr auto kLimit = 200ms;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->hang("slow-a.test");
  resolver->hang("slow-b.test");
  resolver->answer("relay.test", {"127.0.0.1"});
  const auto start = Clock::now();
  EXPECT_EQ(binds({server({"stun:slow-a.test", "stun:slow-b.test", "stun:relay.test"})}, resolver, kLimit),
            (std::vector<SocketAddress>{{"127.0.0.1", 0}}));
  const auto elapsed = Clock::now() - start;
  // One after another: two full limits, never in parallel.
  EXPECT_GE(elapsed, 2 * kLimit);
  EXPECT_LT(elapsed, 2 * kLimit + 2s);
  EXPECT_EQ(resolver->asked().size(), 3u);
  EXPECT_EQ(resolver->cancelled(), 2);
}

TEST(UdpBindsTest, DropsALateAnswerThatIgnoresCancellation) {
  constexpr auto kLimit = 150ms;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->late("late.test", {"127.0.0.1"}, 3 * kLimit);
  resolver->answer("relay.test", {"::1"});
  const auto start = Clock::now();
  auto task = udp_binds({server({"stun:late.test", "stun:relay.test"})}, resolver, kLimit);
  boost::asio::io_context context;
  std::optional<std::vector<SocketAddress>> result;
  std::optional<Clock::duration> answered;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, std::vector<SocketAddress> value) {
    ASSERT_FALSE(e);
    answered = Clock::now() - start;
    result = std::move(value);
  });
  // The context runs on until the late lookup has finished in the background.
  context.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::vector<SocketAddress>{{"::1", 0}}));
  EXPECT_GE(*answered, kLimit);
  EXPECT_LT(*answered, 3 * kLimit);
}

TEST(UdpBindsTest, ReturnsWhileALookupIsStuckForGood) {
  constexpr auto kLimit = 100ms;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->stuck("stuck.test");
  resolver->answer("127.0.0.1", {"127.0.0.1"});
  std::optional<std::vector<SocketAddress>> result;
  {
    boost::asio::io_context context;
    auto task = udp_binds({server({"stun:stuck.test", "stun:127.0.0.1"})}, resolver, kLimit);
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, std::vector<SocketAddress> value) {
      ASSERT_FALSE(e);
      result = std::move(value);
      context.stop();
    });
    context.run_for(5s);
    // The stuck lookup is still pending; ending the context must free it cleanly.
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::vector<SocketAddress>{{"127.0.0.1", 0}}));
}

TEST(UdpBindsTest, GivesUpLookupsOnAThreadPool) {
  constexpr auto kLimit = 50ms;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->hang("slow.test");
  resolver->answer("relay.test", {"127.0.0.1"});
  boost::asio::thread_pool pool(4);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto task = udp_binds({server({"stun:slow.test", "stun:relay.test", "stun:slow.test"})}, resolver, kLimit);
    EXPECT_EQ(runtime::block_on(pool.get_executor(), std::move(task)), (std::vector<SocketAddress>{{"127.0.0.1", 0}}));
  }
  pool.join();
  EXPECT_EQ(resolver->cancelled(), 20);
}

TEST(UdpBindsTest, EachLookupStopsAtThreeSecondsByDefault) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->hang("slow.test");
  const auto start = Clock::now();
  auto task = udp_binds({server({"stun:slow.test"})}, resolver);
  EXPECT_EQ(run_task(std::move(task)), (std::vector<SocketAddress>{{"0.0.0.0", 0}}));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 5s);
}

TEST(SystemResolverTest, TakesLiteralsAsTheyAreAndResolvesNames) {
  auto resolver = system_resolver();
  auto literal = resolver->resolve("::1", 3478);
  EXPECT_EQ(run_task(std::move(literal)), std::vector<std::string>{"::1"});
  auto v4 = resolver->resolve("127.0.0.1", 3478);
  EXPECT_EQ(run_task(std::move(v4)), std::vector<std::string>{"127.0.0.1"});
  // From the hosts file: no name server is reachable in the namespace.
  auto local = resolver->resolve("localhost", 3478);
  const std::vector<std::string> found = run_task(std::move(local));
  EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end());
  auto missing = resolver->resolve("no-such-host.invalid", 3478);
  EXPECT_EQ(run_task(std::move(missing)), std::vector<std::string>{});
}

TEST(SdpMetaTest, FindsTheFirstMidAndUfragAnywhere) {
  struct Case {
    std::string name;
    std::string sdp;
    SdpMeta want;
  };
  const Case cases[] = {
      {"crlf lines, ufrag with trailing spaces",
       "v=0\r\na=ice-ufrag:abcd  \r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n",
       {"0", "abcd"}},
      {"two mid lines", "v=0\na=mid:first\na=mid:second\na=ice-ufrag:u1\na=ice-ufrag:u2\n", {"first", "u1"}},
      {"neither attribute", "v=0\r\ns=-\r\n", {std::nullopt, std::nullopt}},
      {"empty text", "", {std::nullopt, std::nullopt}},
      {"space after the colon stays", "a=mid: 0 \n", {" 0", std::nullopt}},
      {"unicode white space trimmed", "a=mid:data\xC2\xA0\xE3\x80\x80\t\na=ice-ufrag:f\xE2\x80\xA9\n", {"data", "f"}},
      {"other characters kept", "a=mid:d\xC3\xA0\n", {"d\xC3\xA0", std::nullopt}},
      {"last line without a line feed", "v=0\na=ice-ufrag:last", {std::nullopt, "last"}},
      {"empty values", "a=mid:\r\na=ice-ufrag:\r\n", {"", ""}},
      {"prefix only at the start", " a=mid:x\nxa=ice-ufrag:y\na=mid:z\n", {"z", std::nullopt}},
      {"case-sensitive", "a=MID:x\na=Ice-Ufrag:y\n", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdp_meta(c.sdp), c.want);
  }
}

TEST(GstServersTest, UsesTheFirstUsableStunUrl) {
  struct Case {
    std::string name;
    std::vector<IceServer> in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"default port", {server({"stun:relay.test"})}, "stun://relay.test:3478"},
      {"first of several, across servers",
       {server({"turn:a.test"}, "u", "p"), server({"stun:", "STUN:x.test", "stun:b.test:19302"}),
        server({"stun:c.test"})},
       "stun://b.test:19302"},
      {"IPv6 in brackets", {server({"stun:[2001:db8::1]:3479"})}, "stun://[2001:db8::1]:3479"},
      {"IPv6 default port", {server({"stun:[::1]"})}, "stun://[::1]:3478"},
      {"unbracketed IPv6 is not a host", {server({"stun:2001:db8::1", "stun:127.0.0.1:40000"})},
       "stun://127.0.0.1:40000"},
      {"query dropped", {server({"stun:relay.test:3478?transport=udp"})}, "stun://relay.test:3478"},
      {"host that would change the URI", {server({"stun:a@b.test", "stun:a/b", "stun:[::1%lo]"})}, std::nullopt},
      {"no stun", {server({"turn:relay.test"}, "u", "p")}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gst_stun_server(c.in), c.want);
  }
}

TEST(GstServersTest, WritesEachKeptTurnUrlWithEscapedCredentials) {
  struct Case {
    std::string name;
    std::vector<IceServer> in;
    std::vector<std::string> want;
  };
  const std::string escaped = "u%3A1%40x:p%40ss%2Fw%3Ard";
  const Case cases[] = {
      {"escaped credentials, brackets, default port, forced udp",
       {server({"turn:relay.test", "stun:relay.test", "turns:relay.test", "turn:relay.test?transport=tcp",
                "turn:[2001:db8::1]:3479?transport=udp"},
               "u:1@x", "p@ss/w:rd")},
       {"turn://" + escaped + "@relay.test:3478?transport=udp",
        "turn://" + escaped + "@[2001:db8::1]:3479?transport=udp"}},
      {"one per server, in order",
       {server({"turn:a.test:1"}, "alice", "s3cr3t"), server({"turn:b.test:2"}, "bob", "~pass.word_-")},
       {"turn://alice:s3cr3t@a.test:1?transport=udp", "turn://bob:~pass.word_-@b.test:2?transport=udp"}},
      {"non-ASCII and spaces", {server({"turn:c.test"}, "\xC3\xA9 e", "%")},
       {"turn://%C3%A9%20e:%25@c.test:3478?transport=udp"}},
      {"no credentials", {server({"turn:relay.test"}), server({"turn:relay.test"}, "u", "")}, {}},
      {"host that would change the URI", {server({"turn:evil@relay.test", "turn:relay.test#x"}, "u", "p")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gst_turn_servers(c.in), c.want);
  }
}

TEST(SkipCandidateTest, OnlyAddressesTheHostWouldUseAreKept) {
  using Binds = std::vector<rtc::SocketAddress>;
  const Binds routed{{"10.0.0.5", 0}};
  const Binds dual{{"10.0.0.5", 0}, {"2001:db8::5", 0}};
  const Binds loopback{{"127.0.0.1", 0}};
  const Binds wildcard{{"0.0.0.0", 0}};
  auto udp = [](const std::string& address, const std::string& port = "9") {
    return "candidate:1 1 udp 2122260223 " + address + " " + port + " typ host";
  };
  struct Case {
    std::string candidate;
    Binds binds;
    std::optional<std::string> skipped;
  };
  const std::vector<Case> cases = {
      {udp("192.0.2.7"), routed, std::nullopt},
      {"a=" + udp("192.0.2.7"), routed, std::nullopt},
      {udp("10.0.0.9"), routed, std::nullopt},
      {udp("169.254.3.4"), routed, std::nullopt},
      {"candidate:1 1 UDP 1 192.0.2.7 9 typ srflx raddr 0.0.0.0 rport 0", routed, std::nullopt},
      {udp("2001:db8::9"), dual, std::nullopt},
      {udp("127.0.0.1"), loopback, std::nullopt},
      {udp("127.0.0.1"), wildcard, std::nullopt},
      {udp("2001:db8::9"), wildcard, std::nullopt},
      {udp("127.0.0.1"), routed, "the host does not bind loopback"},
      {udp("127.8.0.1"), dual, "the host does not bind loopback"},
      {udp("::1"), dual, "the host does not bind loopback"},
      {udp("2001:db8::9"), routed, "the host binds no IPv6 address"},
      {udp("192.0.2.7"), Binds{{"2001:db8::5", 0}}, "the host binds no IPv4 address"},
      {"candidate:1 1 tcp 1 192.0.2.7 9 typ host tcptype passive", routed, "the host takes UDP candidates only"},
      {udp("3f8e0e7c-1b2a-4c1e-9d61-0a7e8b2f4c11.local"), routed, "the candidate's address is not an IP address"},
      {udp("192.0.2.7", "0"), routed, "the candidate's port is 0"},
      {udp("0.0.0.0"), wildcard, "the host never sends to 0.0.0.0"},
      {udp("0.1.2.3"), routed, "the host never sends to 0.1.2.3"},
      {udp("224.0.0.251"), routed, "the host never sends to 224.0.0.251"},
      {udp("239.255.255.250"), routed, "the host never sends to 239.255.255.250"},
      {udp("255.255.255.255"), routed, "the host never sends to 255.255.255.255"},
      {udp("240.0.0.1"), routed, "the host never sends to 240.0.0.1"},
      {udp("::"), dual, "the host never sends to ::"},
      {udp("ff02::1"), dual, "the host never sends to ff02::1"},
      {udp("fe80::1"), dual, "the host never sends to fe80::1"},
      {udp("::ffff:10.0.0.5"), dual, "the host never sends to ::ffff:10.0.0.5"},
      // Text that does not parse is left to the library's own check.
      {"foo", routed, std::nullopt},
      {"candidate:1 1 udp", routed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(skip_candidate(c.candidate, c.binds), c.skipped);
  }
}

TEST(CapCandidatesTest, KeepsTheFirstCandidatesUpToTheCapAndEveryOtherLine) {
  struct Case {
    std::string name;
    std::string sdp;
    std::size_t limit;
    std::string kept;
    std::size_t candidates;
  };
  const std::string head = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const auto lines = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      out += "a=candidate:" + std::to_string(i) + " 1 udp 1 192.168.1." + std::to_string(i) + " 9 typ host\r\n";
    }
    return out;
  };
  const Case cases[] = {
      {"under the cap", head + lines(0, 3) + "a=mid:0\r\n", 24, head + lines(0, 3) + "a=mid:0\r\n", 3},
      {"thirty private-LAN candidates", head + lines(0, 30) + "a=mid:0\r\n", 24, head + lines(0, 24) + "a=mid:0\r\n",
       24},
      {"a last line without a line end", head + lines(0, 2) + "a=candidate:x", 2, head + lines(0, 2), 2},
      {"no candidates allowed", head + lines(0, 2), 0, head, 0},
      {"no candidates", head, 24, head, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CappedSdp capped = cap_candidates(c.sdp, c.limit);
    EXPECT_EQ(capped.sdp, c.kept);
    EXPECT_EQ(capped.candidates, c.candidates);
  }
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
