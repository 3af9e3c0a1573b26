/*
 * Feeds JSON texts to the reader and compares the variant, the field values or a part of the error
 * text, then checks the writer and the debug form against exact strings. Most tests are tables
 * walked by one loop, with the input or the expected text as the trace, so a failure names its
 * case. The host's messages are built directly, as the reader only knows the server's.
 */
#include "signal/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velnar::signal {
namespace {

// Two valid 32-character ids that differ, so swapping `from` and `call` would show in the
// comparisons. The nonce text needs 64 characters for its 32 bytes.
const std::string kS = "0123456789abcdef0123456789abcdef";
const std::string kC = "fedcba9876543210fedcba9876543210";
const std::string kN(64, 'a');

// Adds quotes without escaping anything, which is enough for the hex texts it is used on.
std::string q(const std::string& s) { return "\"" + s + "\""; }

TEST(MessagesTest, ReadsEveryVariant) {
  struct Case {
    std::string text;
    // The position in ServerToProvider's variant, so reordering the alternatives there breaks
    // these numbers.
    std::size_t variant;
  };
  const Case cases[] = {
      {R"({"t":"challenge","nonce":)" + q(kN) + "}", 0},
      {R"({"t":"ready"})", 1},
      {R"({"t":"ready","nonce":5,"extra":[1,{"a":null}]})", 1},
      // Keys in any order, "t" not first.
      {R"({"sdp":"v=0","call":)" + q(kC) + R"(,"t":"offer","from":)" + q(kS) + "}", 2},
      // Other variants' field names are skipped.
      {R"({"t":"offer","from":)" + q(kS) + R"(,"call":)" + q(kC) + R"(,"sdp":"","candidate":{},"nonce":"x"})", 2},
      {R"({"t":"candidate","from":)" + q(kS) + R"(,"call":)" + q(kC) + "}", 3},
      {R"({"t":"error","code":"timeout"})", 4},
      {" \t\r\n{\"t\":\"ready\"}\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_message(c.text);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->value.index(), c.variant);
  }
}

TEST(MessagesTest, ReadsFieldValues) {
  // In the raw literal \r\n is a pair of JSON escapes, which the reader must decode. The ordinary
  // literal compared with `sdp` below holds the real carriage return and line feed.
  auto offer = read_message(R"({"t":"offer","from":)" + q(kS) + R"(,"call":)" + q(kC) + R"(,"sdp":"v=0\r\na=b"})");
  ASSERT_TRUE(offer.has_value());
  const auto& o = std::get<ServerToProvider::Offer>(offer->value);
  EXPECT_EQ(o.from.hex(), kS);
  EXPECT_EQ(o.call.hex(), kC);
  EXPECT_EQ(o.sdp, "v=0\r\na=b");

  // Left without its closing brace so that each tail can finish the object: one omits the
  // candidate, one sets it to null, and a later one makes it an empty string.
  const std::string cand = R"({"t":"candidate","from":)" + q(kS) + R"(,"call":)" + q(kC);
  for (const std::string& tail : {std::string("}"), std::string(R"(,"candidate":null})")}) {
    auto m = read_message(cand + tail);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_FALSE(std::get<ServerToProvider::Candidate>(m->value).candidate.has_value());
  }
  // An empty string must not be folded into "no candidate": the optional is set and holds a string
  // of length zero.
  auto empty = read_message(cand + R"(,"candidate":""})");
  ASSERT_TRUE(empty.has_value());
  const auto& value = std::get<ServerToProvider::Candidate>(empty->value).candidate;
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_string());
  EXPECT_EQ(value->text(), "");

  // Only `code` is required, so this shows the defaults of the other two fields: no call and an
  // empty message.
  auto err = read_message(R"({"t":"error","code":"not_found"})");
  ASSERT_TRUE(err.has_value());
  const auto& e = std::get<ServerToProvider::Error>(err->value);
  EXPECT_FALSE(e.call.has_value());
  EXPECT_EQ(e.code, ErrorCode::NotFound);
  EXPECT_EQ(e.message, "");
  auto full = read_message(R"({"t":"error","call":)" + q(kC) + R"(,"code":"bad_request","message":"no"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(std::get<ServerToProvider::Error>(full->value).call->hex(), kC);
  EXPECT_EQ(std::get<ServerToProvider::Error>(full->value).message, "no");
}

TEST(MessagesTest, RefusesBrokenMessages) {
  const std::string tags = "expected one of `challenge`, `ready`, `offer`, `candidate`, `error`";
  const std::string codes = "expected one of `not_found`, `bad_request`, `timeout`, `internal`";
  const std::string id32 = "expected 32 lowercase hex characters";
  const std::string id64 = "expected 64 lowercase hex characters";
  std::string upper = kS;
  // Index 10 holds 'a', so this is the same digit in the wrong case. The length stays at 32 and
  // only the case can cause the refusal.
  upper[10] = 'A';
  struct Case {
    std::string text;
    std::string error;  // a part of the error text
  };
  // Each text is meant to fail for one reason. The tag and code names are tried in the wrong case,
  // ids with 31 and 33 characters, and a 32-character id is given as a nonce to show that the
  // error states the length of the wanted type.
  const Case cases[] = {
      {R"({"t":"Ready"})", "unknown variant `Ready`, " + tags},
      {R"({"t":"READY"})", "unknown variant `READY`, " + tags},
      {R"({"t":"hello"})", "unknown variant `hello`, " + tags},
      {R"({"nonce":"00"})", "missing field `t`"},
      {R"({"t":5})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"ready","t":"ready"})", "duplicate field `t`"},
      {R"({"t":"offer","from":)" + q(kS) + R"(,"call":)" + q(kC) + R"(,"call":)" + q(kC) + R"(,"sdp":""})",
       "duplicate field `call`"},
      {R"({"t":"offer","from":)" + q(upper) + R"(,"call":)" + q(kC) + R"(,"sdp":""})", id32},
      {R"({"t":"offer","from":)" + q(kS.substr(1)) + R"(,"call":)" + q(kC) + R"(,"sdp":""})", id32},
      {R"({"t":"offer","from":)" + q(kS + "0") + R"(,"call":)" + q(kC) + R"(,"sdp":""})", id32},
      {R"({"t":"offer","from":)" + q(kS) + R"(,"call":)" + q(kC) + "}", "missing field `sdp`"},
      {R"({"t":"offer","from":)" + q(kS) + R"(,"call":)" + q(kC) + R"(,"sdp":7})", "expected a string"},
      {R"({"t":"challenge","nonce":)" + q(kS) + "}", id64},
      {R"({"t":"challenge"})", "missing field `nonce`"},
      {R"({"t":"candidate","call":)" + q(kC) + "}", "missing field `from`"},
      {R"({"t":"error","code":"teapot"})", "unknown variant `teapot`, " + codes},
      {R"({"t":"error","code":"NotFound"})", "unknown variant `NotFound`, " + codes},
      {R"({"t":"error","code":"timeout","message":null})", "invalid type: null, expected a string"},
      {R"({"t":"error"})", "missing field `code`"},
      {R"({"t":"error","code":"timeout","call":"xyz"})", id32},
      // Repeats are refused in nested values too, even in a skipped key.
      {R"({"t":"ready","x":{"a":1,"a":1}})", "duplicate field `a`"},
      {R"({"t":"ready"}{"t":"ready"})", "trailing"},
      {R"(["ready"])", "expected a JSON object"},
      {R"("ready")", "expected a JSON object"},
      {R"({"t":"ready")", "EOF"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_message(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when a message was
    // read after all, so the dereference is valid there.
    ASSERT_FALSE(m.has_value()) << debug_text(*m);
    // Looks for a part of the text, which leaves the position in the error free to vary.
    EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
  }
}

TEST(MessagesTest, WritesCompactTextsInWireOrder) {
  const auto s = *SessionId::parse(kS);
  const auto c = *CallId::parse(kC);
  // Default ids are all zeros, so the expected texts can be built by count: 64 signature bytes
  // give 128 characters and 32 key bytes give 64.
  const Sig sig;
  const std::string sig_hex(128, '0');
  const std::string node_hex(64, '0');
  // The input has spaces and a line break between tokens that the output must drop, while spaces
  // inside strings stay. The numbers 1.50, -0 and 1e3 would each look different if they were
  // converted and printed again.
  auto candidate = core::parse_json(R"({ "candidate" : "candidate:1 1 UDP 1 127.0.0.1 9 typ host", "sdpMLineIndex": 0,
      "sdpMid": "0", "x": [1.50, -0, 1e3, true, null] })");
  ASSERT_TRUE(candidate.has_value());
  struct Case {
    ProviderToServer message;
    std::string text;
  };
  const Case cases[] = {
      {{ProviderToServer::Hello{NodeId(), sig}},
       R"({"t":"hello","node_id":")" + node_hex + R"(","sig":")" + sig_hex + R"("})"},
      {{ProviderToServer::Answer{s, c, "v=0\r\n", sig}},
       R"({"t":"answer","to":")" + kS + R"(","call":")" + kC + R"(","sdp":"v=0\r\n","sig":")" + sig_hex + R"("})"},
      {{ProviderToServer::Candidate{s, c, std::nullopt}},
       R"({"t":"candidate","to":")" + kS + R"(","call":")" + kC + R"(","candidate":null})"},
      {{ProviderToServer::Candidate{s, c, *candidate}},
       R"({"t":"candidate","to":")" + kS + R"(","call":")" + kC +
           R"(","candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0","x":[1.50,-0,1e3,true,null]}})"},
      {{ProviderToServer::Error{s, c, ErrorCode::BadRequest, "Bad \"offer\"\n\x01"}},
       R"({"t":"error","to":")" + kS + R"(","call":")" + kC +
           R"(","code":"bad_request","message":"Bad \"offer\"\n\u0001"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Compares the whole text, so the key order and the absence of white space are checked along
    // with the values.
    EXPECT_EQ(write_message(k.message), k.text);
  }
}

TEST(MessagesTest, DebugRendering) {
  struct Case {
    std::string text;
    std::string debug;
  };
  // The offer's sdp is decoded on reading and escaped again on rendering, so the same escapes
  // appear on both sides. The candidate {"a": 1} loses its space because it is rendered as compact
  // JSON.
  const Case cases[] = {
      {R"({"t":"ready","x":1})", "Ready"},
      {R"({"t":"offer","from":)" + q(kS) + R"(,"call":)" + q(kC) + R"(,"sdp":"v=0\r\n\"a\"\\"})",
       "Offer { from: SessionId(" + kS + "), call: CallId(" + kC + R"(), sdp: "v=0\r\n\"a\"\\" })"},
      {R"({"t":"challenge","nonce":)" + q(kN) + "}", "Challenge { nonce: Nonce(" + kN + ") }"},
      {R"({"t":"candidate","from":)" + q(kS) + R"(,"call":)" + q(kC) + R"(,"candidate":{"a": 1}})",
       "Candidate { from: SessionId(" + kS + "), call: CallId(" + kC + R"(), candidate: Some({"a":1}) })"},
      {R"({"t":"error","code":"internal"})", R"(Error { call: None, code: Internal, message: "" })"},
      {R"({"t":"error","call":)" + q(kC) + R"(,"code":"timeout","message":"late"})",
       "Error { call: Some(CallId(" + kC + R"()), code: Timeout, message: "late" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_message(c.text);
    // Fatal, since the rendering below dereferences the message.
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(debug_text(*m), c.debug);
  }
}

}  // namespace
}  // namespace velnar::signal
