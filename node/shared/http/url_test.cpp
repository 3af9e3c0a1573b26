#include "node/shared/http/url.hpp"

#include <gtest/gtest.h>

#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::http {
namespace {

struct Good {
  const char* text;
  Scheme scheme;
  const char* host;
  std::uint16_t port;
  const char* target;
  const char* user_info;
  const char* origin;
};

TEST(ParseUrl, AcceptsHttpAndHttpsForms) {
  const Good cases[] = {
      {"http://example.com", Scheme::Http, "example.com", 80, "/", "", "http://example.com"},
      {"HTTPS://RPC.Example.COM/v3/key", Scheme::Https, "rpc.example.com", 443, "/v3/key", "", "https://rpc.example.com"},
      {"http://127.0.0.1:8545", Scheme::Http, "127.0.0.1", 8545, "/", "", "http://127.0.0.1:8545"},
      {"https://host:443/a?b=c#frag", Scheme::Https, "host", 443, "/a?b=c", "", "https://host"},
      {"http://host?key=1", Scheme::Http, "host", 80, "/?key=1", "", "http://host"},
      {"http://[::1]:8545/x", Scheme::Http, "::1", 8545, "/x", "", "http://[::1]:8545"},
      {"https://[2001:DB8::1]", Scheme::Https, "2001:db8::1", 443, "/", "", "https://[2001:db8::1]"},
      {"https://user:p%40ss@node.io:8443/rpc", Scheme::Https, "node.io", 8443, "/rpc", "user:p%40ss",
       "https://node.io:8443"},
      {"http://a_b-c.local:1/", Scheme::Http, "a_b-c.local", 1, "/", "", "http://a_b-c.local:1"},
      {"http://h:65535", Scheme::Http, "h", 65535, "/", "", "http://h:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_OK(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->user_info, c.user_info);
    EXPECT_EQ(url->origin(), c.origin);
  }
}

TEST(ParseUrl, RejectsOtherFormsWithoutEchoingTheAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty URL"},
      {"example.com/SECRET", "missing scheme"},
      {"ftp://example.com/SECRET", "unsupported scheme"},
      {"ws://example.com/SECRET", "unsupported scheme"},
      {"http:///SECRET", "missing host"},
      {"http://:80/SECRET", "missing host"},
      {"http://SECRET@/x", "missing host"},
      {"http://host:/SECRET", "invalid port"},
      {"http://host:0/SECRET", "invalid port"},
      {"http://host:65536/SECRET", "invalid port"},
      {"http://host:80a/SECRET", "invalid port"},
      {"http://host:-1/SECRET", "invalid port"},
      {"http://[::1/SECRET", "unclosed IPv6"},
      {"http://[]/SECRET", "invalid IPv6"},
      {"http://[fe80::1%eth0]/SECRET", "invalid IPv6"},
      {"http://[::1]x/SECRET", "after the IPv6"},
      {"http://ho st/SECRET", "spaces"},
      {"http://host/SE CRET", "spaces"},
      {"http://host/SECRET\n", "control"},
      {"http://h\xc3\xa9/SECRET", "non-ASCII"},
      {"http://ho%73t/SECRET", "invalid host name"},
      {"http://-host/SECRET", "invalid host name"},
  };
  for (const auto& [text, what] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    EXPECT_ERR(url, AppError::Kind::Invalid);
    if (!url) {
      EXPECT_NE(url.error().text().find(what), std::string::npos) << url.error().text();
      EXPECT_EQ(url.error().text().find("SECRET"), std::string::npos);
    }
  }
}

TEST(ParseUrl, HostHeaderAndPoolKey) {
  auto a = parse_url("https://[::1]/x");
  ASSERT_OK(a);
  EXPECT_EQ(a->host_header(), "[::1]");
  EXPECT_EQ(a->pool_key(), "https://[::1]:443");
  auto b = parse_url("http://h:8080");
  ASSERT_OK(b);
  EXPECT_EQ(b->host_header(), "h:8080");
  // The same origin written with and without its default port shares connections.
  EXPECT_EQ(parse_url("http://h:80/a")->pool_key(), parse_url("http://H/b")->pool_key());
}

TEST(ResolveLocation, AbsolutePathsAndAddresses) {
  auto base = parse_url("https://user:pw@node.io:8443/rpc?key=1");
  ASSERT_OK(base);
  const std::pair<const char*, const char*> cases[] = {
      {"/next?x=1", "https://node.io:8443/next?x=1"},
      {"https://other.io/y", "https://other.io/y"},
      {"//cdn.io/z", "https://cdn.io/z"},
      {"http://plain.io", "http://plain.io/"},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    auto next = resolve_location(*base, location);
    ASSERT_OK(next);
    EXPECT_EQ(next->origin() + next->target, expected);
  }
  EXPECT_ERR(resolve_location(*base, "relative/path"), AppError::Kind::Invalid);
  EXPECT_ERR(resolve_location(*base, "/bad path"), AppError::Kind::Invalid);
}

}  // namespace
}  // namespace velnar::node::http
