/*
 * Pins down, as exact message text with line and column, how JSON moves from text to a JsonValue
 * tree, between that tree and nlohmann values, and from the tree into C++ scalars, vectors and
 * records. Many tests are tables whose rows pass through a small helper that turns a result into
 * one string, so success and failure share a column. The record tests share the Sample struct,
 * reached through read_sample with chosen options or through its json_read hook. A text has to
 * parse before a typed read can begin, and a record counts as read once its reader's finish
 * succeeds.
 */
#include "core/json_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnar::core {
namespace {

// Flattens a parse into one string: the marker "<ok>" on success, else the display form, which is
// the message followed by its position where there is one.
std::string parse_error(std::string_view text) {
  auto r = parse_json(text);
  if (r) {
    return "<ok>";
  }
  return r.error().display();
}

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":{\"b\":1,\n \"b\":2}}", "duplicate field `b` at line 2 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the trace is what tells which text failed.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

TEST(JsonParse, AcceptsValidTextsAndWhiteSpaceAroundTheValue) {
  const std::string_view ok[] = {
      " \t\r\n{}\n ", "[]", "null", "true", "false", "0", "-0", "1.5e-3", "\"\"", "[[[]]]",
      "{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\ud83d\\ude00\"}", "\"h\xC3\xA9\"",
  };
  for (auto text : ok) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(parse_error(text), "<ok>");
  }
}

TEST(JsonParse, DecodesStringsAndKeepsMemberOrderAndPositions) {
  auto v = parse_json("{\n  \"z\": \"a\\n\\\"\\u00e9\\ud83d\\ude00/\",\n  \"a\": [true, null]\n}");
  ASSERT_TRUE(v) << v.error().display();
  // The size must be asserted, not just expected, because the lines below index into keys and
  // items.
  ASSERT_EQ(v->size(), 2u);
  // Members keep the order of the text, so `z` comes before `a`; a sorted container would swap
  // them.
  EXPECT_EQ(v->keys()[0].text, "z");
  EXPECT_EQ(v->keys()[1].text, "a");
  EXPECT_EQ(v->items()[0].text(), "a\n\"\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(v->keys()[1].begin, (JsonPosition{3, 3}));
  EXPECT_EQ(v->keys()[1].end, (JsonPosition{3, 5}));
  const JsonValue* a = v->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->begin(), (JsonPosition{3, 8}));
  EXPECT_EQ(a->end(), (JsonPosition{3, 19}));
  EXPECT_EQ(v->end(), (JsonPosition{4, 1}));
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonParse, RefusesDeepNesting) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_EQ(parse_error(ok), "<ok>");
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // The refusal comes at the 129th opening bracket, before the closing brackets are looked at, so
  // the depth is checked on the way in.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
}

// The limit field separates text refused by a rule of the reader, such as a repeated key or too
// much depth, from text that is simply malformed, which carries None.
TEST(JsonParse, NamesTheLimitBehindARefusalOfOtherwiseReadableText) {
  struct Case {
    std::string text;
    JsonLimit limit;
  };
  // Texts holding a NUL are built with an explicit length, because the std::string constructor for
  // a plain literal stops at the first NUL and would drop the part under test.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", JsonLimit::RepeatedKey},
      {R"({"x":[{"b":1,"b":1}]})", JsonLimit::RepeatedKey},
      {std::string(129, '[') + std::string(129, ']'), JsonLimit::Depth},
      {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", JsonLimit::Depth},
      {"{\"a\":1", JsonLimit::None},
      {std::string("{\"a\":1}\0{\"a\":2}", 15), JsonLimit::None},
      {std::string("\0", 1), JsonLimit::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().limit, c.limit);
  }
}

TEST(JsonParse, ANulByteIsAFaultNotTheEndOfTheText) {
  // The lengths count the NUL and what follows it: {"a":1} is 7 bytes, the NUL is the 8th and
  // `garbage` brings the total to 15. The expected column is that of the NUL itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("{\"a\":1}\0garbage", 15), "trailing characters at line 1 column 8"},
      {std::string("{\"a\":\"x\0y\"}", 11), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {std::string("{\"a\":1\0}", 8), "expected `,` or `}` at line 1 column 7"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(parse_error(text), error);
    // The nlohmann route must give the same message and position as the strict reader, so callers
    // can use either without seeing different errors.
    auto as_tree = parse_json_nlohmann(text);
    ASSERT_FALSE(as_tree);
    EXPECT_EQ(as_tree.error().display(), error);
  }
}

TEST(JsonConvert, NlohmannValuesNestOnlyAsDeepAsParsedText) {
  // Built without recursion, as a 100 000-deep argument reaches a caller.
  nlohmann::json deep = nlohmann::json::array();
  // Each pass moves the previous value into a new array, adding one level without copying what is
  // already nested.
  for (int i = 0; i < 100'000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  auto refused = from_nlohmann(deep);
  ASSERT_FALSE(refused);
  // The nlohmann tree has no source positions, so the message ends without a line and column.
  EXPECT_EQ(refused.error().display(), "recursion limit exceeded");
  EXPECT_EQ(refused.error().limit, JsonLimit::Depth);

  // The same limit as the parser: 128 levels pass, 129 do not, objects too.
  for (int levels : {128, 129}) {
    SCOPED_TRACE(levels);
    // The scalar in the middle adds no level; the loop count alone is the number of nested
    // containers.
    nlohmann::json v = 1;
    for (int i = 0; i < levels; ++i) {
      // Even passes wrap in an array, odd ones in an object. The array needs the named factory,
      // while nlohmann reads a braced list of pairs that start with a string as an object.
      v = i % 2 == 0 ? nlohmann::json::array({std::move(v)}) : nlohmann::json{{"k", std::move(v)}};
    }
    // Expects 128 levels to convert and 129 to be refused, so the constant and the conversion have
    // to move together.
    EXPECT_EQ(from_nlohmann(v).has_value(), levels <= kMaxJsonDepth);
  }
}

TEST(JsonConvert, ParsedTextBecomesTheSameNlohmannValue) {
  const std::string_view texts[] = {
      R"({"z":[1,-2,2.5,true,null,"\u00e9"],"a":{"b":{}},"m":[]})",
      "18446744073709551615", "-9223372036854775808", "[18446744073709551616]", "\"x\"",
  };
  // The lenient side is nlohmann's own parser, used as the reference. 18446744073709551616 is one
  // past the largest 64-bit unsigned value, which nlohmann holds as a floating point number, and
  // the strict route has to end in the same value.
  for (auto text : texts) {
    SCOPED_TRACE(std::string(text));
    auto strict = parse_json_nlohmann(text);
    ASSERT_TRUE(strict) << strict.error().display();
    const nlohmann::json lenient = nlohmann::json::parse(text);
    EXPECT_EQ(*strict, lenient);
    // Equality alone is too weak, since nlohmann compares integers and floating point numbers by
    // value; the dump tells 1 from 1.0.
    EXPECT_EQ(strict->dump(), lenient.dump());
    // And back: the tree reads the same through the strict reader's types.
    auto back = from_nlohmann(*strict);
    ASSERT_TRUE(back);
    EXPECT_EQ(to_nlohmann(*back), lenient);
  }
  // "-0" stays a signed integer, which no unsigned field takes.
  auto minus_zero = parse_json("-0");
  ASSERT_TRUE(minus_zero);
  // The message member holds the bare text; the position is added by display().
  EXPECT_EQ(read_json<std::uint64_t>(*minus_zero).error().message, "invalid value: integer `-0`, expected u64");
}

TEST(JsonParse, RepeatedKeysInLargeObjectsAreFound) {
  std::string text = "{";
  // Each member ends in a comma, so the object stays open for the repeat of `k7` appended after
  // the loop. That makes 41 members, with 32 others between the two equal keys.
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  text += "\"k7\":0}";
  auto r = parse_json(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `k7`");
}

TEST(JsonParse, EveryTruncationAndByteChangeIsHandled) {
  const std::string doc =
      "{\"a\": [1, -2.5e+3, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\"],\n \"b\": {\"c\": \"\xC3\xA9\"}}";
  // Guards the premise: if the unmodified text did not parse, the truncation checks below would
  // pass without proving anything.
  ASSERT_TRUE(parse_json(doc));
  // Stops one short of the full length. The last byte is the brace that closes the outer object,
  // so each shorter prefix is incomplete and has to fail.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(parse_json(std::string_view(doc).substr(0, n)));
  }
  // Changed bytes must give a value or an error, never a fault (run under the sanitizers).
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', 'u', '0', '-', 'e', '.', '\xFF', '\n'};
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (char c : replacements) {
      // Starts from a fresh copy, so that one byte at most differs from the valid text.
      std::string changed = doc;
      changed[i] = c;
      auto r = parse_json(changed);
      // A changed byte may still leave valid JSON, for example when a digit becomes 0, so success
      // is allowed; a refusal must carry a real line number, which starts at 1.
      if (!r) {
        EXPECT_GE(r.error().line, 1u);
      }
    }
  }
}

TEST(JsonParse, ClassifiesNumbers) {
  using K = JsonValue::NumberKind;
  struct Case {
    std::string_view text;
    K kind;
  };
  // Integers are sorted by sign and range: up to 18446744073709551615 is Unsigned, down to
  // -9223372036854775808 is Signed, and one step beyond either end is BigInteger. A fraction or
  // exponent makes a Float even when the value is whole, as in 1e2. 1e-400 is too small for a
  // double yet is accepted, whereas 1e400 is refused while parsing.
  const Case cases[] = {
      {"0", K::Unsigned},           {"18446744073709551615", K::Unsigned}, {"18446744073709551616", K::BigInteger},
      {"-1", K::Signed},            {"-9223372036854775808", K::Signed},  {"-9223372036854775809", K::BigInteger},
      {"-0", K::Signed},            {"1.0", K::Float},                   {"1e2", K::Float},
      {"1e-400", K::Float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->number_kind(), c.kind);
    // The number keeps its spelling from the text, which lets later messages quote it exactly, as
    // with `-0` or `1e3`.
    EXPECT_EQ(v->text(), c.text);
  }
  EXPECT_EQ(parse_json("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_json("18446744073709551615")->as_u64(), std::numeric_limits<std::uint64_t>::max());
}

// Same flattening as parse_error, for a typed read. An instance such as read_error<bool> has a
// plain function signature, so a table can store it and choose the target type row by row.
template <typename T>
std::string read_error(std::string_view text) {
  auto r = read_json_text<T>(text);
  if (r) {
    return "<ok>";
  }
  return r.error().display();
}

TEST(JsonRead, ScalarTypeAndRangeErrors) {
  struct Case {
    std::string_view text;
    std::string (*read)(std::string_view);
    std::string_view error;
  };
  // An integer outside the target's range is an "invalid value", while a wrong kind is an "invalid
  // type"; 1e3 falls under the second because the exponent makes it floating point. The position
  // is the last character of the value: 256 ends at column 3, and in [1,"x"] the faulty item ends
  // at column 6.
  const Case cases[] = {
      {"255", read_error<std::uint8_t>, "<ok>"},
      {"256", read_error<std::uint8_t>, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"65535", read_error<std::uint16_t>, "<ok>"},
      {"65536", read_error<std::uint16_t>, "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"4294967296", read_error<std::uint32_t>, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"18446744073709551615", read_error<std::uint64_t>, "<ok>"},
      {"18446744073709551616", read_error<std::uint64_t>,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"-1", read_error<std::uint64_t>, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", read_error<std::uint16_t>, "invalid value: integer `-0`, expected u16 at line 1 column 2"},
      {"1.5", read_error<std::uint64_t>, "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e3", read_error<std::uint64_t>, "invalid type: floating point `1e3`, expected u64 at line 1 column 3"},
      {" \"7\"", read_error<std::uint64_t>, "invalid type: string \"7\", expected u64 at line 1 column 4"},
      {"null", read_error<std::uint16_t>, "invalid type: null, expected u16 at line 1 column 4"},
      {"true", read_error<std::uint16_t>, "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {"[]", read_error<std::uint16_t>, "invalid type: sequence, expected u16 at line 1 column 2"},
      {"{}", read_error<std::uint16_t>, "invalid type: map, expected u16 at line 1 column 2"},
      {"-9223372036854775808", read_error<std::int64_t>, "<ok>"},
      {"9223372036854775808", read_error<std::int64_t>,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-2147483649", read_error<std::int32_t>, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"3", read_error<double>, "<ok>"},
      {"\"x\"", read_error<double>, "invalid type: string \"x\", expected f64 at line 1 column 3"},
      {"1", read_error<std::string>, "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"\"a\\\"b\"", read_error<bool>, "invalid type: string \"a\\\"b\", expected a boolean at line 1 column 6"},
      {"[1,\"x\"]", read_error<std::vector<std::uint8_t>>,
       "invalid type: string \"x\", expected u8 at line 1 column 6"},
      {"5", read_error<std::vector<std::uint8_t>>, "invalid type: integer `5`, expected a sequence at line 1 column 1"},
      {"null", read_error<std::optional<std::uint8_t>>, "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // Calls the reader stored in the row, so the expected type comes from the table.
    EXPECT_EQ(c.read(c.text), c.error);
  }
  EXPECT_EQ(*read_json_text<double>("-2.5e1"), -25.0);
  EXPECT_EQ(*read_json_text<std::int64_t>("-42"), -42);
  EXPECT_EQ(*read_json_text<std::vector<std::uint16_t>>("[1, 2 ,3]"), (std::vector<std::uint16_t>{1, 2, 3}));
}

// A small record of the kind the library's users read.
struct Sample {
  std::uint32_t k = 0;
  std::string name;
  std::optional<std::uint64_t> size;  // nullable
  bool flag = true;                   // default when absent
};

// The calls below run in declaration order, which is also the order of elements in the array form
// and of names in the unknown-field message. Reading goes on after a failure, so the fields mean
// nothing until finish has succeeded.
JsonResult<Sample> read_sample(const JsonValue& v, ObjectReader::Options options) {
  // The 4 has to match the number of reads below; it is the element count quoted in the length
  // messages.
  ObjectReader r(v, "struct Sample", 4, options);
  Sample s;
  s.k = r.required<std::uint32_t>("k");
  s.name = r.required<std::string>("name");
  s.size = r.nullable<std::uint64_t>("size");
  // The default covers absence alone: an explicit null is refused as not being a boolean, unlike
  // `size`, where null gives an empty optional.
  s.flag = r.value_or<bool>("flag", true);
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return s;
}

// Overload found by argument-dependent lookup through JsonTag<Sample>; the tag carries the target
// type, since overloads cannot differ by return type. It turns the array form on, so [4,"n"] reads
// as a Sample here.
JsonResult<Sample> json_read(const JsonValue& v, JsonTag<Sample>) { return read_sample(v, {.allow_array = true}); }

// Calls read_sample directly instead of going through the hook, so that each row can set its own
// options.
std::string sample_error(std::string_view text, ObjectReader::Options options) {
  auto v = parse_json(text);
  if (!v) {
    return v.error().display();
  }
  auto r = read_sample(*v, options);
  return r ? "<ok>" : r.error().display();
}

TEST(ObjectReader, RecordErrors) {
  const ObjectReader::Options arrays{.allow_array = true};
  const ObjectReader::Options strict{.allow_array = false, .deny_unknown = true};
  struct Case {
    std::string_view text;
    ObjectReader::Options options;
    std::string_view error;
  };
  // Empty options refuse the array form and skip unknown members. A missing field is placed at the
  // object's closing brace, column 12 for {"name":"a"}. [1] is too short because `name` is
  // required, while [1,"a"] passes as the last two fields may be absent. With five elements the
  // position is that of the surplus one, column 19.
  const Case cases[] = {
      {R"({"name":"a","k":1})", {}, "<ok>"},
      {R"({"k":1,"name":"a","other":{"deep":[1,2]},"size":null})", {}, "<ok>"},
      {R"({"name":"a"})", {}, "missing field `k` at line 1 column 12"},
      {R"({})", {}, "missing field `k` at line 1 column 2"},
      {R"({"k":"1","name":"a"})", {}, "invalid type: string \"1\", expected u32 at line 1 column 8"},
      // The fault that comes first in the text wins, whatever order the fields are asked in.
      {R"({"name":5,"k":-1})", {}, "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"k":1,"name":"a","flag":null})", {}, "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"k":1,"name":"a","size":1.5})", {}, "invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
      {R"("x")", {}, "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([1,"a"])", {}, "invalid type: sequence, expected struct Sample at line 1 column 7"},
      {R"([1,"a"])", arrays, "<ok>"},
      {R"([1,"a",null,false])", arrays, "<ok>"},
      {R"([1])", arrays, "invalid length 1, expected struct Sample with 4 elements at line 1 column 3"},
      {R"([1,"a",null,false,0])", arrays,
       "invalid length 5, expected struct Sample with 4 elements at line 1 column 19"},
      {R"({"k":1,"name":"a","extra":0})", strict,
       "unknown field `extra`, expected one of `k`, `name`, `size`, `flag` at line 1 column 25"},
      {R"({"k":1,"name":"a","flag":true})", strict, "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(sample_error(c.text, c.options), c.error);
  }
}

TEST(ObjectReader, ReadsFieldsAndDefaults) {
  // Members stand in a different order from the reads and `zz` is no field, so this shows lookup
  // by key and the skipping of strangers.
  auto a = read_json_text<Sample>(R"({"flag":false,"size":9,"name":"n","k":4,"zz":[]})");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->k, 4u);
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->size, 9u);
  EXPECT_FALSE(a->flag);

  auto b = read_json_text<Sample>(R"([4,"n"])");
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->size, std::nullopt);
  EXPECT_TRUE(b->flag);

  // Nested records through the ADL hook, errors positioned inside.
  auto list = read_json_text<std::vector<Sample>>("[{\"k\":1,\"name\":\"a\"},\n {\"k\":2}]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().display(), "missing field `name` at line 2 column 8");
}

TEST(ObjectReader, RefusesRepeatedFieldsOfBuiltValues) {
  // Built values are not checked on construction; the reader still refuses.
  JsonValue v = JsonValue::object({{"k", JsonValue::number_u64(1)},
                                   {"name", JsonValue::string("a")},
                                   {"k", JsonValue::number_u64(2)}});
  auto r = read_sample(v, {});
  ASSERT_FALSE(r);
  // Built values have no source text, so the message has no position.
  EXPECT_EQ(r.error().display(), "duplicate field `k`");
}

TEST(ObjectReader, ReadsConvertedNlohmannValues) {
  // 70000 fits a 32-bit unsigned field, so `k` succeeds and the negative `size` is the fault that
  // remains.
  auto j = nlohmann::json::parse(R"({"k":70000,"name":"x","size":-3})");
  auto r = read_sample(from_nlohmann(j).value(), {});
  ASSERT_FALSE(r);
  // No positions: the first field asked for reports.
  EXPECT_EQ(r.error().display(), "invalid value: integer `-3`, expected u64");
  // The converted tree is a temporary that lasts until the call returns, which is enough because
  // Sample owns its string. The array has three elements, leaving `flag` to its default.
  auto ok = read_sample(from_nlohmann(nlohmann::json::parse(R"([7,"x",null])")).value(), {.allow_array = true});
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->k, 7u);
}

TEST(ReadUnitVariant, TextOrSingleKeyObject) {
  // The order matters: the result is the index into this list, so "mock" gives 2.
  static constexpr std::array<std::string_view, 3> kModes{"native", "wsl", "mock"};
  struct Case {
    std::string_view text;
    std::string_view result;  // index or error
  };
  // The object form needs exactly one member whose value is null. An unknown key is reported at
  // the end of the key, column 6 for {"Wsl":null}, a non-null value at that value, and two members
  // at the closing brace.
  const Case cases[] = {
      {R"("native")", "0"},
      {R"("mock")", "2"},
      {R"({"wsl":null})", "1"},
      {R"("Native")", "unknown variant `Native`, expected one of `native`, `wsl`, `mock` at line 1 column 8"},
      {R"({"Wsl":null})", "unknown variant `Wsl`, expected one of `native`, `wsl`, `mock` at line 1 column 6"},
      {R"({"wsl":1})", "invalid type: integer `1`, expected unit variant at line 1 column 8"},
      {R"({"wsl":null,"mock":null})", "invalid type: map, expected enum Mode at line 1 column 24"},
      {R"(3)", "invalid type: integer `3`, expected enum Mode at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse_json(c.text);
    ASSERT_TRUE(v);
    auto r = read_unit_variant(*v, kModes, "enum Mode");
    // A found index is printed in decimal, so one column can hold either an index or an error.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.result);
  }
}

TEST(JsonMessages, ListsOfNames) {
  const std::array<std::string_view, 3> three{"a", "b", "c"};
  // The wording follows the length of the list: none, a single name, two joined by "or", and "one
  // of" with commas for three.
  EXPECT_EQ(unknown_variant("x", std::span(three).first(0)), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace velnar::core
