/*
 * Checks the JSON record reader through three small structs, comparing either the values read or
 * the exact error text. JSON text goes through parsed, then through a read_ wrapper that binds a
 * struct to its field list and options, and outcome turns the result into one string so that good
 * and bad inputs can share a table. The tests with a table end by reading one array and checking
 * its members, because "ok" does not show where values landed.
 */
#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnar::core {
namespace {

// One record with a field of every kind, in this declaration order.
struct Every {
  std::string text;
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  bool on = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool extra = false;  // flag, last
};

// The order of the field arguments matters twice: array elements are assigned in it, and missing
// fields are looked for in it. So `{}` reports text, and the sixth array element goes to tags.
JsonResult<Every> read_every(const JsonValue& v) {
  return read_record<Every>(v, {.name = "struct R"}, field("text", &Every::text), field("size", &Every::size),
                            field("count", &Every::count), field("on", &Every::on), field("note", &Every::note),
                            field("tags", &Every::tags), flag("extra", &Every::extra));
}

struct Secrets {
  std::string password;
  std::vector<std::string> words;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> phrase;
  bool replace = false;
};

// With hide_values set, a wrong value for the whole record is named by kind only, where read_every
// quotes it. The flag is not covered: a wrong value for replace is still quoted.
JsonResult<Secrets> read_secrets(const JsonValue& v) {
  return read_record<Secrets>(v, {.name = "struct R", .hide_values = true}, secret("password", &Secrets::password),
                              secret("words", &Secrets::words), secret("key", &Secrets::key),
                              secret("phrase", &Secrets::phrase), flag("replace", &Secrets::replace));
}

// A member of a base, and the renting records' array rule.
struct PathPart {
  std::string path;
};
// path is inherited, so `&PathAndK::path` has the type `std::string PathPart::*`; field has to
// accept a pointer to a base member while reading the derived struct.
struct PathAndK : PathPart {
  std::optional<std::uint32_t> k;
};

// optional_last_may_be_left_out lets the array `["/a"]` read with k empty, although k is an
// optional and not a flag. refuse_any_repeat widens the duplicate check to keys that are not
// fields, such as z.
JsonResult<PathAndK> read_path_and_k(const JsonValue& v) {
  return read_record<PathAndK>(
      v, {.name = "struct Dto", .optional_last_may_be_left_out = true, .refuse_any_repeat = true},
      field("path", &PathAndK::path), field("k", &PathAndK::k));
}

template <typename T>
std::string outcome(const JsonResult<T>& r) {
  return r ? "ok" : r.error().message;
}

JsonValue parsed(const std::string& text) {
  auto v = parse_json(text);
  // ASSERT_TRUE cannot be used in a function that returns a value. A text that fails to parse is
  // recorded as a failure here and the caller carries on with a default JsonValue, so the
  // remaining rows still run.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A JSON text and the reader's message for it ("ok" when it reads).
struct RecordCase {
  const char* json;
  const char* want;
};

// note and extra are absent, so "ok" also shows that an optional and a flag need not be given.
constexpr const char* kGood = R"({"text":"a","size":1,"count":2,"on":true,"tags":["x"]})";

TEST(RecordReader, EveryFieldKindGoodMissingWrongAndNull) {
  // The wording separates kind from range: -1 and 4294967296, one above the largest u32, are
  // integers and give "invalid value", while 1e3 counts as floating point and gives "invalid
  // type". In `{"tags":1,"size":"x","on":true}` size sorts before tags, so its error is reported
  // although text and count are missing. Array elements are checked before the length: `[1,"x"]`
  // fails on its first element, not for being short.
  const RecordCase cases[] = {
      // Good: absent optional and flag, members that are not fields skipped.
      {kGood, "ok"},
      {R"({"text":"a","size":1,"count":2,"on":true,"tags":[],"note":null,"extra":false,"zz":{"q":1}})", "ok"},
      // Missing: the first declared that is absent, whatever the key order.
      {R"({})", "missing field `text`"},
      {R"({"text":"a","count":2,"on":true,"tags":[]})", "missing field `size`"},
      {R"({"text":"a","size":1,"on":true,"tags":[]})", "missing field `count`"},
      {R"({"text":"a","size":1,"count":2,"tags":[]})", "missing field `on`"},
      {R"({"text":"a","size":1,"count":2,"on":true})", "missing field `tags`"},
      {R"({"Text":"a","size":1,"count":2,"on":true,"tags":[]})", "missing field `text`"},
      // Wrong type: the found-value words and the wanted type.
      {R"({"text":5,"size":1,"count":2,"on":true,"tags":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"text":"a","size":"1","count":2,"on":true,"tags":[]})", "invalid type: string \"1\", expected u64"},
      {R"({"text":"a","size":1.5,"count":2,"on":true,"tags":[]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"text":"a","size":1e3,"count":2,"on":true,"tags":[]})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"text":"a","size":-1,"count":2,"on":true,"tags":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"text":"a","size":1,"count":4294967296,"on":true,"tags":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"a","size":1,"count":2,"on":"yes","tags":[]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"text":"a","size":1,"count":2,"on":true,"tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"text":"a","size":1,"count":2,"on":true,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"text":"a","size":1,"count":2,"on":true,"tags":[],"note":[]})", "invalid type: sequence, expected a string"},
      {R"({"text":"a","size":1,"count":2,"on":true,"tags":[],"extra":{}})", "invalid type: map, expected a boolean"},
      // Null: present, so refused, except for an optional field.
      {R"({"text":null,"size":1,"count":2,"on":true,"tags":[]})", "invalid type: null, expected a string"},
      {R"({"text":"a","size":1,"count":2,"on":true,"tags":[],"extra":null})", "invalid type: null, expected a boolean"},
      // The failing member that sorts first wins, and beats any missing field.
      {R"({"tags":1,"size":"x","on":true})", "invalid type: string \"x\", expected u64"},
      {R"({"tags":1})", "invalid type: integer `1`, expected a sequence"},
      // Array form: declaration order, the flag in last place may be left out.
      {R"(["a",1,2,true,null,["x"],true])", "ok"},
      {R"(["a",1,2,true,null,["x"]])", "ok"},
      {R"(["a",1,2,true,null])", "invalid length 5, expected struct R with 7 elements"},
      {R"([])", "invalid length 0, expected struct R with 7 elements"},
      {R"(["a",1,2,true,null,["x"],true,0])", "invalid length 8, expected fewer elements in array"},
      {R"([1,"x"])", "invalid type: integer `1`, expected a string"},
      // Any other value names the record.
      {"null", "invalid type: null, expected struct R"},
      {"true", "invalid type: boolean `true`, expected struct R"},
      {"7", "invalid type: integer `7`, expected struct R"},
      {"0.5", "invalid type: floating point `0.5`, expected struct R"},
      {R"("hi")", "invalid type: string \"hi\", expected struct R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(outcome(read_every(parsed(c.json))), c.want);
  }
  // The largest u64 has no exact double, so this fails if numbers pass through one. The array has
  // six elements, so extra keeps its default.
  auto r = read_every(parsed(R"(["a",18446744073709551615,4294967295,true,"n",["x","y"]])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "a");
  EXPECT_EQ(r->size, UINT64_MAX);
  EXPECT_EQ(r->count, UINT32_MAX);
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->note, std::optional<std::string>("n"));
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(r->extra);
}

TEST(RecordReader, SecretsAreNamedByTheirKindAlone) {
  // 31337 given as the password is reported as just "integer". Key names and element counts are
  // not hidden, so a missing password and a short array are reported in full.
  const RecordCase cases[] = {
      {R"({"password":"pw","words":["w"]})", "ok"},
      {R"({"password":"pw","words":["w"],"key":null,"phrase":null,"replace":true})", "ok"},
      {R"({"words":["w"]})", "missing field `password`"},
      {R"({"password":31337,"words":["w"]})", "invalid type: integer, expected a string"},
      {R"({"password":1.5,"words":["w"]})", "invalid type: floating point, expected a string"},
      {R"({"password":"pw","words":"secret words"})", "invalid type: string, expected a sequence"},
      {R"({"password":"pw","words":["secret",true]})", "invalid type: boolean, expected a string"},
      {R"({"password":"pw","words":["w"],"key":["secret"]})", "invalid type: sequence, expected a string"},
      {R"({"password":"pw","words":["w"],"phrase":{"secret":1}})", "invalid type: map, expected a sequence"},
      {R"({"password":null,"words":["w"]})", "invalid type: null, expected a string"},
      // A flag beside secrets is no secret.
      {R"({"password":"pw","words":["w"],"replace":"x"})", "invalid type: string \"x\", expected a boolean"},
      // The whole argument, too.
      {R"("secret")", "invalid type: string, expected struct R"},
      {"31337", "invalid type: integer, expected struct R"},
      {"false", "invalid type: boolean, expected struct R"},
      {"null", "invalid type: null, expected struct R"},
      {R"(["secret"])", "invalid length 1, expected struct R with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string got = outcome(read_secrets(parsed(c.json)));
    EXPECT_EQ(got, c.want);
    // These searches do not depend on the table: a row whose expected text contained a value would
    // pass the comparison above but fail here. The trailing space catches the phrase "secret
    // words", the leading quote a quoted string.
    EXPECT_EQ(got.find("secret "), std::string::npos);
    EXPECT_EQ(got.find("31337"), std::string::npos);
    EXPECT_EQ(got.find("\"secret"), std::string::npos);
  }
  // Four elements for five entries: replace, the flag in last place, is left out.
  auto r = read_secrets(parsed(R"(["pw",["a","b"],"k",["c"]])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->password, "pw");
  EXPECT_EQ(r->words, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->key, std::optional<std::string>("k"));
  EXPECT_EQ(r->phrase, std::optional<std::vector<std::string>>({"c"}));
}

TEST(RecordReader, RepeatedMembersAndTheRentingRules) {
  const auto str = [](const char* s) { return JsonValue::string(s); };
  const auto num = [](std::uint64_t n) { return JsonValue::number_u64(n); };
  // A repeated field fails as its value would: the member sorting first wins.
  EXPECT_EQ(outcome(read_every(JsonValue::object({{"text", str("a")}, {"text", str("b")}}))),
            "duplicate field `text`");
  // size sorts before text, so its wrong type is reported ahead of the repeated text.
  EXPECT_EQ(outcome(read_every(JsonValue::object({{"text", str("a")}, {"text", str("b")}, {"size", str("x")}}))),
            "invalid type: string \"x\", expected u64");
  // A repeated member that is not a field is skipped.
  EXPECT_EQ(outcome(read_every(parsed(kGood))), "ok");
  // refuse_any_repeat: any repeated key, first in byte order, before all else.
  EXPECT_EQ(outcome(read_path_and_k(JsonValue::object({{"z", num(1)}, {"path", str("/a")}, {"z", num(2)}}))),
            "duplicate field `z`");
  // k is wrong and sorts before path, yet the repeat is reported: with refuse_any_repeat, repeats
  // are looked for before values are judged.
  EXPECT_EQ(outcome(read_path_and_k(JsonValue::object({{"k", str("x")}, {"path", str("/a")}, {"path", str("/b")}}))),
            "duplicate field `path`");
  // `[[]]` is a record in array form whose first element is an empty array, so the complaint is
  // about path and not about the record.
  const RecordCase cases[] = {
      {R"({"path":"/a"})", "ok"},
      {R"({"path":"/a","k":null})", "ok"},
      {R"({"k":1})", "missing field `path`"},
      {R"(["/a"])", "ok"},
      {R"(["/a",null])", "ok"},
      {R"(["/a",3])", "ok"},
      {R"([])", "invalid length 0, expected struct Dto with 2 elements"},
      {R"(["/a",3,4])", "invalid length 3, expected fewer elements in array"},
      {R"(["/a",-3])", "invalid value: integer `-3`, expected u32"},
      {"[[]]", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(outcome(read_path_and_k(parsed(c.json))), c.want);
  }
  auto r = read_path_and_k(parsed(R"(["/a",3])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, "/a");
  EXPECT_EQ(r->k, std::optional<std::uint32_t>(3));
}

TEST(RecordReader, MessagesCarryNoPosition) {
  auto r = read_every(parsed("{\n  \"text\": 5\n}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 0u);
  EXPECT_EQ(r.error().display(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace velnar::core
