/*
 * Checks open_url with an opener that records or counts its calls, so no browser starts and the
 * tests can tell whether a link got through. One test walks a table of accepted and refused links;
 * the other covers launch failures, malformed requests and the file picker's refusal.
 */
#include "node/api/commands/key_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::commands {
namespace {

using nlohmann::json;

TEST(OpenUrl, OnlyPlainHttpsLinksReachTheOpener) {
  const std::string refused = "Only https links can be opened.";
  // The prefix match is case-sensitive and needs no host, so a bare scheme with its slashes opens.
  // An accented letter passes while U+3000 and U+00A0 do not, so the check cannot simply refuse
  // bytes above 0x7f. The NUL row states its length, 23 + 1 + 1 = 25, because a plain literal
  // would end at the NUL and become an acceptable link.
  const struct {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://velnar.example/docs?a=1#b", true},
      {"https://", true},
      {"https://xn--80ak6aa92e.example/\xc3\xa9", true},
      {"http://velnar.example", false},
      {"HTTPS://velnar.example", false},
      {"Https://velnar.example", false},
      {" https://velnar.example", false},
      {"https:/velnar.example", false},
      {"https:", false},
      {"", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://velnar.example/a b", false},
      {"https://velnar.example/\tb", false},
      {"https://velnar.example/\nSet-Cookie", false},
      {std::string("https://velnar.example/\0b", 25), false},
      {"https://velnar.example/\x7f", false},
      {"https://velnar.example/\xe3\x80\x80", false},  // U+3000
      {"https://velnar.example/\xc2\xa0", false},      // U+00A0
      {"https://velnar.example/ ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Fresh for each row, so a call recorded for one link cannot hide in the next.
    std::vector<std::string> calls;
    KeyCommandOptions options;
    options.opener = [&calls](const std::string& url) -> Result<void> {
      calls.push_back(url);
      return {};
    };
    Result<json> r = open_url(options, json{{"url", c.url}});
    if (c.opens) {
      ASSERT_OK(r);
      EXPECT_TRUE(r->is_null());
      // Demands exactly one call, with the link unchanged.
      EXPECT_EQ(calls, std::vector<std::string>{c.url});
    } else {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      EXPECT_EQ(r.error().text(), refused);
      // The refusal must come before the opener is reached, not after.
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST(OpenUrl, ReadsItsRequestAndReportsAFailedLaunch) {
  KeyCommandOptions options;
  int calls = 0;
  options.opener = [&calls](const std::string&) -> Result<void> {
    ++calls;
    return AppError::storage("xdg-open: not found");
  };
  Result<json> failed = open_url(options, json{{"url", "https://velnar.example"}});
  EXPECT_ERR(failed, AppError::Kind::Storage);
  EXPECT_EQ(failed.error().text(), "xdg-open: not found");
  EXPECT_EQ(calls, 1);

  const struct {
    json args;
    std::string message;
  } bad[] = {
      {nullptr, "Invalid request: invalid type: null, expected struct R."},
      {json::object(), "Invalid request: missing field `url`."},
      {{{"url", 5}}, "Invalid request: invalid type: integer `5`, expected a string."},
  };
  // Null, a missing field and a wrong type each fail while the request is being read.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args.dump());
    Result<json> r = open_url(options, b.args);
    EXPECT_ERR(r, AppError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), b.message);
  }
  // Still 1 from the failed launch above: no malformed request reached the opener.
  EXPECT_EQ(calls, 1);
  Result<json> picker = pick_upload_source();
  EXPECT_ERR(picker, ErrorCode::NotReady);
}

}  // namespace
}  // namespace velnar::node::api::commands
