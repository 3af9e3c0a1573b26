/*
 * Exercises the header-line protocol through in-memory streams, with no network and no real clock.
 * The small helpers run one coroutine to its end per call, so a case is just bytes in and a value
 * or an error text out. Writing and reading are first checked apart against literal JSON, then
 * joined by reading written requests back. The remaining tests cover the line limit, the bytes
 * left for a body, hex text and the error-code names. Error texts are compared in full, so a
 * change of wording or of a reported column fails here.
 */
#include "node/shared/integrations/transport/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport {
namespace {

using testing::StringReader;
using testing::StringWriter;

// Parses one request from a fresh stream and buffer, so no leftover bytes pass from one case to
// the next. The default chunk of 1,048,576 is larger than any header used here; the tests pass
// small chunks to split a line across several reads.
Result<Request> read_request_from(std::string bytes, std::size_t chunk = 1 << 20) {
  StringReader inner(std::move(bytes), chunk);
  BufferedReader reader(inner);
  return run_task(read_request(reader));
}

// A failed write is recorded by EXPECT_OK without stopping, and the text written so far is
// returned, so the caller's comparison fails as well and shows what came out.
std::string line_of(const Request& r) {
  StringWriter w;
  EXPECT_OK(run_task(write_line(w, r)));
  return w.text();
}

// Same as the request form, but it picks the Response overload of write_line.
std::string line_of(const Response& r) {
  StringWriter w;
  EXPECT_OK(run_task(write_line(w, r)));
  return w.text();
}

// The expiry and signature are sample values that only have to survive the trip as text and
// number. Both the writing and the reading tests use this value, and they spell its members out in
// their JSON literals, so a change here must be made there too.
ReadAuth sample_auth() { return ReadAuth{"0x00000000000000000000000000000000000000aa", 1700000000, "0x12"}; }

// The expected lines are literals, not built by the encoder, so member order, the absence of
// spaces and the single line feed are all pinned.
TEST(WireWrite, HeadersAreCompactLinesWithMembersInOrder) {
  const std::string leaf = hex32(core::Bytes32{});
  struct Case {
    std::string want;
    std::string got;
  };
  // An empty optional leaves its member out instead of writing null: the get without auth ends
  // after check_leaf, and an accepted response is just {"ok":true}. The largest order,
  // 18446744073709551615, and slot, 4294967295, must come out digit for digit, which a detour
  // through a double would break. The last case sets every optional except err, which fixes the
  // order len, leaf, proof, data.
  const std::vector<Case> cases = {
      {R"({"op":"put","order":7,"slot":2,"len":4096})" "\n", line_of(Request{Request::Put{7, 2, 4096}})},
      {R"({"op":"get","order":7,"slot":2,"check_leaf":5})" "\n", line_of(Request{Request::Get{7, 2, 5, {}}})},
      {R"({"op":"get","order":18446744073709551615,"slot":4294967295,"check_leaf":0,"auth":{"owner":"0x00000000000000000000000000000000000000aa","expiry":1700000000,"sig":"0x12"}})" "\n",
       line_of(Request{Request::Get{18446744073709551615ULL, 4294967295U, 0, sample_auth()}})},
      {R"({"op":"segment","order":1,"slot":0,"start":3,"count":4})" "\n",
       line_of(Request{Request::Segment{1, 0, 3, 4, {}}})},
      {R"({"op":"receipt","owner":"0xab","period":1,"step":2,"points":3,"signature":"0xcd"})" "\n",
       line_of(Request{Request::Receipt{"0xab", 1, 2, 3, "0xcd"}})},
      {R"({"op":"ping"})" "\n", line_of(Request{Request::Ping{}})},
      {R"({"ok":true})" "\n", line_of(Response::accepted())},
      {R"({"ok":false,"err":"NOT_FOUND"})" "\n", line_of(Response::refused("NOT_FOUND"))},
      {R"({"ok":true,"len":10,"leaf":")" + leaf + R"(","proof":[")" + leaf + R"("],"data":"0x"})" "\n",
       line_of(Response{true, std::nullopt, 10, leaf, std::vector<std::string>{leaf}, "0x"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WireWrite, RepeatsPartialWritesAndReportsFailures) {
  // At three bytes per write, this 43-byte line needs 15 writes, the last carrying only the line
  // feed. A writer that ignored the returned count would lose or repeat bytes.
  StringWriter slow(3);
  ASSERT_OK(run_task(write_line(slow, Request{Request::Put{7, 2, 4096}})));
  EXPECT_EQ(slow.text(), "{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":4096}\n");

  // A stream that takes zero bytes makes no progress, so write_line has to give up with the
  // WriteZero text; repeating the write would loop forever.
  StringWriter zero(0);
  auto r = run_task(write_line(zero, Response::accepted()));
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_EQ(r.error().text(), core::IoError::of_kind(core::IoKind::WriteZero).display());

  StringWriter broken;
  broken.fail_with(core::IoError::from_errno(EPIPE));
  r = run_task(write_line(broken, Response::accepted()));
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_EQ(r.error().text(), core::IoError::from_errno(EPIPE).display());

  // The byte 0xff can never occur in UTF-8, so encoding fails. The empty output shows that
  // encoding is finished before the first byte is sent, and the peer never sees half a header.
  StringWriter w;
  r = run_task(write_line(w, Response::refused(std::string("\xff"))));
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_TRUE(w.text().empty());
}

// Reading is looser than writing: members may come in any order, unknown ones are skipped whatever
// their shape, and a null auth equals an absent one.
TEST(WireRead, AcceptsEveryWrittenFormAndTheReadingRules) {
  struct Case {
    std::string line;
    Request want;
  };
  // In the second case op comes last, so the members before it must be held until the operation is
  // known. The ping with spaces and a carriage return shows that JSON white space around the
  // object is allowed, which also lets a line ending in CR and LF through.
  const std::vector<Case> cases = {
      {R"({"op":"put","order":7,"slot":2,"len":4096})", Request{Request::Put{7, 2, 4096}}},
      {R"({"slot":2,"order":7,"len":4096,"op":"put"})", Request{Request::Put{7, 2, 4096}}},
      {R"({"op":"put","order":7,"extra":{"x":[1,2,null]},"slot":2,"len":4096})", Request{Request::Put{7, 2, 4096}}},
      {R"( {"op":"ping"} )" "\r", Request{Request::Ping{}}},
      {R"({"op":"ping","anything":"goes"})", Request{Request::Ping{}}},
      {R"({"op":"get","order":7,"slot":2,"check_leaf":5,"auth":null})", Request{Request::Get{7, 2, 5, {}}}},
      {R"({"op":"get","order":18446744073709551615,"slot":4294967295,"check_leaf":0,"auth":{"sig":"0x12","expiry":1700000000,"owner":"0x00000000000000000000000000000000000000aa","x":1}})",
       Request{Request::Get{18446744073709551615ULL, 4294967295U, 0, sample_auth()}}},
      {R"({"op":"segment","order":1,"slot":0,"start":3,"count":4})", Request{Request::Segment{1, 0, 3, 4, {}}}},
      {R"({"op":"receipt","owner":"0xab","period":1,"step":2,"points":3,"signature":"0xcd"})",
       Request{Request::Receipt{"0xab", 1, 2, 3, "0xcd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Five-byte chunks split even the shortest line, the 14 bytes of a ping with its line feed, so
    // each case also checks that a line is put together from several reads.
    auto r = read_request_from(c.line + "\n", 5);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
  // Every written request reads back as itself.
  for (const auto& c : cases) {
    EXPECT_EQ(read_request_from(line_of(c.want)).value(), c.want);
  }
}

// Each case breaks one rule and pins the whole message, column included. Columns count bytes from
// 1, and the error is placed where the parser notices it: for the duplicate order, 22 bytes come
// before the second key and its closing quote is byte 29.
TEST(WireRead, RefusesBadLinesWithExactTexts) {
  // A stream that ends before a line feed gets this text even when the bytes before the end are a
  // complete JSON object; the line feed, not the closing brace, completes a header.
  const std::string kMissing = "The request header is missing or too long.";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // A missing member is reported at the closing brace, since only there is it known to be absent:
  // column 31 for the get without check_leaf. Numbers must be plain integers in range, so 1e3 is
  // refused although its value is whole, and 4294967296 is one more than a slot can hold. In the
  // nesting case 17 bytes precede the first bracket, so column 145 is the 128th of the 130
  // brackets.
  const std::vector<Case> cases = {
      {"empty stream", "", kMissing},
      {"no line feed", R"({"op":"ping"})", kMissing},
      {"only a line feed", "\n", "Invalid request header: EOF while parsing a value at line 1 column 0."},
      {"duplicate member", R"({"op":"put","order":7,"order":8,"slot":2,"len":1})" "\n",
       "Invalid request header: duplicate field `order` at line 1 column 29."},
      {"duplicate op", R"({"op":"ping","op":"ping"})" "\n",
       "Invalid request header: duplicate field `op` at line 1 column 17."},
      {"order as text", R"({"op":"put","order":"7","slot":2,"len":1})" "\n",
       "Invalid request header: invalid type: string \"7\", expected u64 at line 1 column 23."},
      {"slot too wide", R"({"op":"put","order":7,"slot":4294967296,"len":1})" "\n",
       "Invalid request header: invalid value: integer `4294967296`, expected u32 at line 1 column 39."},
      {"negative", R"({"op":"put","order":-1,"slot":2,"len":1})" "\n",
       "Invalid request header: invalid value: integer `-1`, expected u64 at line 1 column 22."},
      {"fraction", R"({"op":"put","order":1.5,"slot":2,"len":1})" "\n",
       "Invalid request header: invalid type: floating point `1.5`, expected u64 at line 1 column 23."},
      {"exponent", R"({"op":"put","order":1e3,"slot":2,"len":1})" "\n",
       "Invalid request header: invalid type: floating point `1e3`, expected u64 at line 1 column 23."},
      {"get without check_leaf", R"({"op":"get","order":7,"slot":2})" "\n",
       "Invalid request header: missing field `check_leaf` at line 1 column 31."},
      {"unknown op", R"({"op":"delete","order":7})" "\n",
       "Invalid request header: unknown variant `delete`, expected one of `put`, `get`, `segment`, `receipt`, "
       "`ping` at line 1 column 14."},
      {"upper-case op", R"({"op":"PING"})" "\n",
       "Invalid request header: unknown variant `PING`, expected one of `put`, `get`, `segment`, `receipt`, "
       "`ping` at line 1 column 12."},
      {"op missing", R"({"order":7})" "\n", "Invalid request header: missing field `op` at line 1 column 11."},
      {"op not a text", R"({"op":1})" "\n",
       "Invalid request header: invalid type: integer `1`, expected variant identifier at line 1 column 7."},
      {"not an object", R"(["ping"])" "\n",
       "Invalid request header: invalid type: sequence, expected internally tagged enum Request at line 1 "
       "column 8."},
      {"trailing text", R"({"op":"ping"} x)" "\n", "Invalid request header: trailing characters at line 1 column 15."},
      {"two objects", R"({"op":"ping"}{"op":"ping"})" "\n",
       "Invalid request header: trailing characters at line 1 column 14."},
      {"bad auth", R"({"op":"get","order":7,"slot":2,"check_leaf":5,"auth":{"owner":"0x"}})" "\n",
       "Invalid request header: missing field `expiry` at line 1 column 67."},
      {"too deep", R"({"op":"ping","x":)" + std::string(130, '[') + std::string(130, ']') + "}\n",
       "Invalid request header: recursion limit exceeded at line 1 column 145."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message must not depend on how the bytes arrive: one at a time, in sevens that cut
    // through keys and numbers, or all at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      auto r = read_request_from(c.bytes, chunk);
      EXPECT_ERR(r, AppError::Kind::Network);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// The limit is tested on both sides, because being off by one would only show at exactly this
// size.
TEST(WireRead, LineLimitIs65536JsonBytesPlusTheLineFeed) {
  const std::string head = R"({"op":"ping","pad":")";
  const std::string tail = R"("})";
  // The head is 20 bytes and the tail 2, so 65,514 letters of padding give 65,536 bytes of JSON,
  // and the line feed makes 65,537. The padding sits in an unknown member, which the parser skips,
  // so the result is still a plain ping.
  const std::string json = head + std::string(65'536 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(json.size(), 65'536u);
  // The line feed falls at a different place within a chunk for each size, and with the largest
  // the whole line can arrive in one read; the limit has to hold in each case.
  for (std::size_t chunk : {std::size_t{8192}, std::size_t{1000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    auto fits = read_request_from(json + "\n", chunk);
    ASSERT_OK(fits);
    EXPECT_EQ(*fits, Request{Request::Ping{}});

    // One more letter makes 65,538 bytes with the line feed. The JSON itself is valid, so only the
    // length can be the reason for the refusal.
    const std::string longer = head + std::string(65'537 - head.size() - tail.size(), 'x') + tail;
    auto too_long = read_request_from(longer + "\n", chunk);
    EXPECT_ERR(too_long, AppError::Kind::Network);
    EXPECT_EQ(too_long.error().text(), "The request header is missing or too long.");
  }
}

TEST(WireRead, BytesAfterTheLineStayForTheBody) {
  // The chunk is larger than the whole text, so header and body can arrive in one read. The bytes
  // already fetched past the line feed must then come from the buffer, which is why the body is
  // read through the same reader.
  StringReader inner("{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":5}\nhelloEXTRA", 4096);
  BufferedReader reader(inner);
  auto req = run_task(read_request(reader));
  ASSERT_OK(req);
  // The header's len is 5, and the limit keeps the body from running into EXTRA, which stays
  // behind.
  LimitedReader body(reader, 5);
  std::string got;
  // A buffer shorter than the body forces at least two reads, and the loop ends on a count of
  // zero, which is how the end of the limited part shows.
  std::uint8_t buf[3];
  for (;;) {
    auto n = run_task(body.read_some(buf));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) {
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, "hello");
}

// The six bytes hold no line feed, so the text about a missing header would fit too; the test
// fixes that the I/O failure takes precedence.
TEST(WireRead, ReadErrorsCarryTheIoText) {
  const auto failure = core::IoError::from_errno(ECONNRESET);
  StringReader inner("{\"op\":", 4, failure);
  BufferedReader reader(inner);
  auto r = run_task(read_request(reader));
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_EQ(r.error().text(), failure.display());
}

// Cases without a wanted value expect an error and compare its text. The accepted ones show that
// null members equal absent ones, that an unknown error code is kept as it stands, and that proof
// entries are not checked as hex while parsing: "a" and "b" pass.
TEST(WireRead, ResponsesUseTheirOwnTexts) {
  struct Case {
    std::string bytes;
    std::optional<Response> want;
    std::string text;
  };
  const std::string leaf(66, 'x');
  const std::vector<Case> cases = {
      {"{\"ok\":true}\n", Response::accepted(), ""},
      {"{\"err\":\"SOMETHING_NEW\",\"ok\":false}\n", Response::refused("SOMETHING_NEW"), ""},
      {"{\"ok\":true,\"len\":null,\"leaf\":null,\"proof\":null,\"data\":null,\"x\":1}\n", Response::accepted(), ""},
      {"{\"ok\":true,\"len\":3,\"proof\":[\"a\",\"b\"]}\n",
       Response{true, std::nullopt, 3, std::nullopt, std::vector<std::string>{"a", "b"}, std::nullopt}, ""},
      {"", std::nullopt, "The response header is missing or too long."},
      {"{\"len\":1}\n", std::nullopt, "Invalid response header: missing field `ok` at line 1 column 9."},
      {"{\"ok\":\"true\"}\n", std::nullopt,
       "Invalid response header: invalid type: string \"true\", expected a boolean at line 1 column 12."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    StringReader inner(c.bytes);
    BufferedReader reader(inner);
    auto r = run_task(read_response(reader));
    if (c.want) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_ERR(r, AppError::Kind::Network);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(Hex32, WritesAndParses) {
  core::Bytes32 value{};
  EXPECT_EQ(hex32(value), "0x" + std::string(64, '0'));
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Steps of 9 wrap around at 256 and give 32 different bytes, so swapped or repeated bytes
    // would be noticed. Index 0 gives a0, and index 11 gives 259 - 256 = 03, which also needs its
    // leading zero.
    value[i] = static_cast<std::uint8_t>(i * 9 + 0xA0);
  }
  const std::string text = hex32(value);
  ASSERT_EQ(text.size(), 66u);
  EXPECT_EQ(parse_hex32(text).value(), value);
  std::string upper = text.substr(2);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(parse_hex32(upper).value(), value);
  EXPECT_EQ(parse_hex32(text.substr(2)).value(), value);
  // Here the text starts with 0x0x, and both prefixes are dropped.
  EXPECT_EQ(parse_hex32("0x" + text).value(), value);

  struct Bad {
    std::string text;
    std::string error;
  };
  const std::string digits = text.substr(2);
  // The digits are checked before the length. 62 or 66 good digits are valid hex of 31 or 33 bytes
  // and get the size text, as does an empty text, while 63 digits do not form whole bytes and get
  // the hex text. Only a lower-case 0x is dropped, so in 0X the X counts as a bad digit, and a
  // leading space is not trimmed.
  const std::vector<Bad> bad = {
      {"0x" + digits.substr(0, 62), "Expected a 32-byte hex value."},
      {"0x" + digits + "00", "Expected a 32-byte hex value."},
      {"", "Expected a 32-byte hex value."},
      {"0x", "Expected a 32-byte hex value."},
      {"0x" + digits.substr(0, 63), "Expected hex data."},
      {"0X" + digits, "Expected hex data."},
      {" " + digits.substr(0, 63), "Expected hex data."},
      {"0x" + digits.substr(0, 62) + "zz", "Expected hex data."},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = parse_hex32(b.text);
    EXPECT_ERR(r, AppError::Kind::Network);
    EXPECT_EQ(r.error().text(), b.error);
  }
}

TEST(ErrCode, MapsEveryKind) {
  struct Case {
    AppError error;
    std::string code;
  };
  // A rule error travels under its own code, while the other kinds have a fixed one. Two names are
  // less obvious: a database error becomes INTERNAL, and an I/O error shares STORAGE with storage
  // errors.
  const std::vector<Case> cases = {
      {AppError::invalid("x"), "INVALID_INPUT"},
      {AppError::rule(ErrorCode::NotReady, "Hosting is not ready."), "NOT_READY"},
      {AppError::rule(ErrorCode::Unauthorized, "x"), "UNAUTHORIZED"},
      {AppError::not_found("x"), "NOT_FOUND"},
      {AppError::chain("x"), "CHAIN"},
      {AppError::network("x"), "NETWORK"},
      {AppError::storage("x"), "STORAGE"},
      {AppError::prover("x"), "PROVER"},
      {AppError::config("x"), "CONFIG"},
      {AppError::db(DbError{1, "x"}), "INTERNAL"},
      {AppError::io(core::IoError::from_errno(ENOENT)), "STORAGE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_code(c.error), c.code) << c.error.display();
  }
}

}  // namespace
}  // namespace velnar::node::transport
