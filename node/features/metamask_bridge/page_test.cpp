/*
 * Checks the page and its policy as plain text: requests are rendered and the result is searched
 * for exact strings, with no browser involved. The policy test also compares policies of renders
 * that differ in one input, which shows what the hashes depend on.
 */
#include "node/features/metamask_bridge/page.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velnar::node::metamask_bridge {
namespace {

const std::string kToken(64, 'c');

// The search resumes one character after each hit, so overlapping hits count too ("aa" occurs
// twice in "aaa").
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(BridgePage, FillsTitlesTokenAndSession) {
  struct Case {
    BridgeKind kind;
    std::string title;
  };
  const Case cases[] = {
      {MetamaskConnect{421614}, "Connect MetaMask"},
      {MetamaskTx{1, "0xa", "0xb", "0x", "0x0"}, "Confirm transaction"},
      {MetamaskSign{1, "0xa", "m"}, "Allow reading your files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string page = render(kToken, c.kind);
    EXPECT_NE(page.find("<title>Velnar \xC2\xB7 " + c.title + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1 id=\"title\">" + c.title + "</h1>"), std::string::npos);
    EXPECT_NE(page.find("const TOKEN = \"" + kToken + "\";"), std::string::npos);
    // The unescaped JSON can be compared here only because none of these requests holds a "<", the
    // one character that render() rewrites.
    EXPECT_NE(page.find("<script type=\"application/json\" id=\"session\">" + to_json_text(c.kind).value() +
                        "</script>"),
              std::string::npos);
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_EQ(render(kToken, c.kind), page);
  }
}

TEST(BridgePage, SessionTextCannotLeaveItsDataBlock) {
  const std::string hostile = "</script><script>alert(1)</script><!-- {{TOKEN}} {{SESSION}}";
  const std::string page = render(kToken, MetamaskSign{1, "0xa", hostile});
  // Only the template's own two script elements close.
  EXPECT_EQ(count(page, "</script>"), 2u);
  // The same count as with an empty message shows that no "<" of the message itself reached the
  // page.
  EXPECT_EQ(count(page, "<"), count(render(kToken, MetamaskSign{1, "0xa", ""}), "<"));
  EXPECT_NE(page.find(R"("message":"\u003c/script>\u003cscript>alert(1)\u003c/script>\u003c!-- {{TOKEN}} {{SESSION}}")"),
            std::string::npos);
}

TEST(BridgePage, PolicyPinsTheInlineCodeAndTheOrigin) {
  const std::string page = render(kToken, MetamaskConnect{1});
  const std::string policy = content_security_policy(page);
  // rfind() with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // The script embeds the token, so its hash follows the token; the style's does not.
  const std::string other = content_security_policy(render(std::string(64, 'd'), MetamaskConnect{1}));
  EXPECT_NE(other, policy);
  EXPECT_EQ(other.substr(other.find("style-src")), policy.substr(policy.find("style-src")));
  // Only the chain id differs, and it stands in the data block, which is not hashed.
  EXPECT_EQ(content_security_policy(render(kToken, MetamaskConnect{2})), policy);
}

}  // namespace
}  // namespace velnar::node::metamask_bridge
