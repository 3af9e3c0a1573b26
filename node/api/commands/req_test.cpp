/*
 * Pins down how command arguments are read and what a refused one answers. JSON values go through
 * req into a record and the exact error text is compared, so a change of wording in the reader or
 * the records fails here. Further tests cover a flag with a default, the hiding of secret values,
 * the later step from a request's pricing to orders::Pricing, and the limits of the decimal
 * parsers. The tests run table rows in a loop and trace each row's label or input, so that a
 * failure can be placed.
 */
#include "node/api/commands/req.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "node/api/commands/parse.hpp"
#include "node/api/commands/requests.hpp"

namespace velnar::node::api::commands {
namespace {

using nlohmann::json;

// The text of the failure of reading T from `args`, or "" on success.
template <typename T>
std::string refusal(const json& args) {
  Result<T> r = req<T>(args);
  // The empty text can stand for success because a refusal starts with "Invalid request: ".
  return r ? std::string() : r.error().text();
}

struct Case {
  const char* what;
  // A pointer to refusal<T>; the signature is the same for any T, so one table can mix record
  // types.
  std::string (*read)(const json&);
  json args;
  std::string message;  // "" when the record reads
};

// Messages are compared whole, including record names such as "struct R" and "struct OrderIdReq".
// The names given in the json_read functions are therefore part of the answer and can't be changed
// without changing these rows.
TEST(RequestReader, GoldenMessages) {
  // One above the largest u32, 4294967295, so k fails by range and not by type.
  const std::uint64_t two_32 = std::uint64_t{1} << 32;
  // An object may carry unknown keys, but an array may not be too long. A flag may be left out, at
  // the end in an array, yet null for it is refused; an optional accepts null, but an array must
  // still hold its place. In "wrong type beats missing" json sorts its keys, so amount comes
  // before to, and the message names 2, not 1 or the absent token. Arrays are spelled json::array
  // because a braced list of pairs that start with a string becomes an object.
  const Case cases[] = {
      {"null unlock", refusal<UnlockWalletReq>, nullptr, "Invalid request: invalid type: null, expected struct R."},
      {"null order", refusal<OrderIdReq>, nullptr, "Invalid request: invalid type: null, expected struct OrderIdReq."},
      {"null upload", refusal<UploadIdReq>, nullptr,
       "Invalid request: invalid type: null, expected struct UploadIdReq."},
      {"null send", refusal<SendReq>, nullptr, "Invalid request: invalid type: null, expected struct SendReq."},
      {"number order", refusal<OrderIdReq>, 7, "Invalid request: invalid type: integer `7`, expected struct OrderIdReq."},
      {"empty unlock", refusal<UnlockWalletReq>, json::object(), "Invalid request: missing field `password`."},
      {"extra skipped", refusal<UnlockWalletReq>, {{"password", "pw"}, {"extra", 1}}, ""},
      {"replace defaults", refusal<CreateWalletReq>, {{"password", "pw"}}, ""},
      {"replace null", refusal<CreateWalletReq>, {{"password", "pw"}, {"replace", nullptr}},
       "Invalid request: invalid type: null, expected a boolean."},
      {"dest null", refusal<DownloadFileReq>, {{"order_id", "12"}, {"dest_dir", nullptr}}, ""},
      {"wait no dest", refusal<DownloadWaitReq>, {{"order_id", "12"}}, "Invalid request: missing field `dest_dir`."},
      {"wait dest null", refusal<DownloadWaitReq>, {{"order_id", "12"}, {"dest_dir", nullptr}},
       "Invalid request: invalid type: null, expected a string."},
      {"order as number", refusal<OrderIdReq>, {{"order_id", 12}},
       "Invalid request: invalid type: integer `12`, expected a string."},
      {"k too big", refusal<QuoteOrderReq>,
       {{"shard_bytes", 1}, {"k", two_32}, {"duration", 1}, {"pricing", {{"mode", "manual"}, {"price", "1"}}}},
       "Invalid request: invalid value: integer `4294967296`, expected u32."},
      {"fractional size", refusal<QuoteOrderReq>,
       {{"shard_bytes", 1.5}, {"k", 1}, {"duration", 1}, {"pricing", {{"mode", "manual"}, {"price", "1"}}}},
       "Invalid request: invalid type: floating point `1.5`, expected u64."},
      {"negative size", refusal<QuoteOrderReq>,
       {{"shard_bytes", -1}, {"k", 1}, {"duration", 1}, {"pricing", {{"mode", "manual"}, {"price", "1"}}}},
       "Invalid request: invalid value: integer `-1`, expected u64."},
      {"size as text", refusal<QuoteOrderReq>,
       {{"shard_bytes", "1"}, {"k", 1}, {"duration", 1}, {"pricing", {{"mode", "manual"}, {"price", "1"}}}},
       "Invalid request: invalid type: string \"1\", expected u64."},
      {"no mode", refusal<QuoteOrderReq>,
       {{"shard_bytes", 1}, {"k", 1}, {"duration", 1}, {"pricing", {{"price", "1"}}}},
       "Invalid request: missing field `mode`."},
      {"capital mode", refusal<QuoteOrderReq>,
       {{"shard_bytes", 1}, {"k", 1}, {"duration", 1}, {"pricing", {{"mode", "Market"}, {"slippage_bps", 100}}}},
       "Invalid request: unknown variant `Market`, expected `manual` or `market`."},
      {"mode not text", refusal<QuoteOrderReq>,
       {{"shard_bytes", 1}, {"k", 1}, {"duration", 1}, {"pricing", {{"mode", 3}}}},
       "Invalid request: invalid type: integer `3`, expected variant identifier."},
      {"pricing not object", refusal<QuoteOrderReq>,
       {{"shard_bytes", 1}, {"k", 1}, {"duration", 1}, {"pricing", "manual"}},
       "Invalid request: invalid type: string \"manual\", expected internally tagged enum PricingReq."},
      {"market no slippage", refusal<QuoteOrderReq>,
       {{"shard_bytes", 1}, {"k", 1}, {"duration", 1}, {"pricing", {{"mode", "market"}}}},
       "Invalid request: missing field `slippage_bps`."},
      {"send no to", refusal<SendReq>, {{"token", "ETH"}, {"amount", "1"}}, "Invalid request: missing field `to`."},
      {"send nothing", refusal<SendReq>, json::object(), "Invalid request: missing field `token`."},
      {"wrong type beats missing", refusal<SendReq>, {{"to", 1}, {"amount", 2}},
       "Invalid request: invalid type: integer `2`, expected a string."},
      {"array form", refusal<SendReq>, json::array({"ETH", "0x00", "5"}), ""},
      {"short array", refusal<SendReq>, json::array({"ETH"}),
       "Invalid request: invalid length 1, expected struct SendReq with 3 elements."},
      {"short one-field array", refusal<OrderIdReq>, json::array(),
       "Invalid request: invalid length 0, expected struct OrderIdReq with 1 element."},
      {"long array", refusal<OrderIdReq>, json::array({"1", "2"}),
       "Invalid request: invalid length 2, expected fewer elements in array."},
      {"array without last flag", refusal<DownloadWaitReq>, json::array({"1", "/tmp"}), ""},
      {"array without optional", refusal<DownloadFileReq>, json::array({"1"}),
       "Invalid request: invalid length 1, expected struct R with 2 elements."},
      {"array optional null", refusal<DownloadFileReq>, json::array({"1", nullptr}), ""},
      {"array element wrong", refusal<SendReq>, json::array({1, 2}),
       "Invalid request: invalid type: integer `1`, expected a string."},
      {"pricing array", refusal<QuoteOrderReq>, json::array({1, 1, 1, json::array({"market", 300})}), ""},
      {"import neither", refusal<ImportWalletReq>, {{"password", "12345678"}}, ""},
      // remove_upload's record keeps the plain upload record's answers.
      {"null remove", refusal<RemoveUploadReq>, nullptr,
       "Invalid request: invalid type: null, expected struct UploadIdReq."},
      {"remove plain", refusal<RemoveUploadReq>, {{"upload_id", "7"}}, ""},
      {"remove array", refusal<RemoveUploadReq>, json::array({"7"}), ""},
      {"remove confirm null", refusal<RemoveUploadReq>, {{"upload_id", "7"}, {"confirm_unseen", nullptr}},
       "Invalid request: invalid type: null, expected a boolean."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT lets the loop go on after a mismatch, so one run shows all failing rows.
    EXPECT_EQ(c.read(c.args), c.message);
  }
}

// Checks the values read, which the message table can't: an absent confirm_unseen is false, and
// true is carried through.
TEST(RequestReader, RemoveUploadReadsItsConfirmation) {
  for (const auto& [args, confirm] : {std::pair{json{{"upload_id", "7"}}, false},
                                      std::pair{json{{"upload_id", "7"}, {"confirm_unseen", true}}, true}}) {
    SCOPED_TRACE(args.dump());
    auto r = req<RemoveUploadReq>(args);
    // ASSERT, because the next lines dereference r.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->upload_id, "7");
    EXPECT_EQ(r->confirm_unseen, confirm);
  }
}

// In the table of GoldenMessages a wrong value is quoted, such as string "1" or integer 12. Here
// only the kind may appear, since the value may be a password, a key or a recovery phrase.
TEST(RequestReader, SecretsAreNamedByKindAlone) {
  // Twelve words in one text, given where a list of words is expected; the first, abandon, is what
  // the search below looks for.
  const std::string phrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";
  // Covers wrong types at three depths: a field, an element inside a list, and the whole argument
  // given as plain text. In "phrase as map" the inner braces build an object, so the kind is map.
  const Case cases[] = {
      {"phrase as text", refusal<ImportFilesKeyReq>, {{"recovery_phrase", phrase}, {"password", "pw"}},
       "Invalid request: invalid type: string, expected a sequence."},
      {"words as text", refusal<ConfirmBackupReq>, {{"words", phrase}},
       "Invalid request: invalid type: string, expected a sequence."},
      {"word not text", refusal<ConfirmBackupReq>, {{"words", json::array({"abandon", 42})}},
       "Invalid request: invalid type: integer, expected a string."},
      {"password as number", refusal<UnlockWalletReq>, {{"password", 31337}},
       "Invalid request: invalid type: integer, expected a string."},
      {"key as list", refusal<ImportWalletReq>, {{"private_key", json::array({"0xabcdef"})}, {"password", "pw"}},
       "Invalid request: invalid type: sequence, expected a string."},
      {"phrase as map", refusal<ImportWalletReq>, {{"recovery_phrase", {{"w", phrase}}}, {"password", "pw"}},
       "Invalid request: invalid type: map, expected a sequence."},
      {"whole argument", refusal<UnlockWalletReq>, "hunter22hunter",
       "Invalid request: invalid type: string, expected struct R."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = c.read(c.args);
    EXPECT_EQ(got, c.message);
    // These repeat what the equality implies, but they also fail if an expected message is ever
    // changed to match one that contains the secret.
    EXPECT_EQ(got.find("abandon"), std::string::npos);
    EXPECT_EQ(got.find("31337"), std::string::npos);
    EXPECT_EQ(got.find("hunter"), std::string::npos);
  }
}

// Each record here must read; into_pricing then judges the value as a second stage, so its errors
// have no "Invalid request: " prefix.
TEST(RequestReader, PricingIntoPricing) {
  // Spaces around "250" are trimmed; "2.5" fails because a price is a whole number. 200 is refused
  // although it lies between allowed values: only 100, 300, 500 and 1000 pass.
  const struct {
    json pricing;
    std::string message;
  } cases[] = {
      {{{"mode", "manual"}, {"price", " 250 "}}, ""},
      {{{"mode", "manual"}, {"price", "2.5"}}, "Invalid price."},
      {{{"mode", "market"}, {"slippage_bps", 200}}, "Slippage must be 1%, 3%, 5% or 10%."},
      {{{"mode", "market"}, {"slippage_bps", 1000}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pricing.dump());
    Result<QuoteOrderReq> r = req<QuoteOrderReq>(json{{"shard_bytes", 1}, {"k", 1}, {"duration", 1}, {"pricing", c.pricing}});
    ASSERT_TRUE(r.has_value());
    Result<orders::Pricing> p = r->pricing.into_pricing();
    EXPECT_EQ(p ? std::string() : p.error().text(), c.message);
  }
  // The table shows only success, so this checks that "250" arrives as the number 250.
  EXPECT_EQ(req<QuoteOrderReq>(json{{"shard_bytes", 1}, {"k", 1}, {"duration", 1},
                                {"pricing", {{"mode", "manual"}, {"price", "250"}}}})
                ->pricing.into_pricing()
                ->price,
            250u);
}

// Each text goes through all three parsers, because the same digits can be valid for one and not
// another: 18446744073709551616 is too large for u64 but fits u128, and "-12" is an upload id
// only.
TEST(DecimalParsers, BoundsSignsAndWhiteSpace) {
  // 2^64 - 1, the last value parse_u64 accepts.
  const std::string u64_max = "18446744073709551615";
  // 2^128 - 1; the row one higher is refused by all three.
  const std::string u128_max = "340282366920938463463374607431768211455";
  const struct {
    std::string text;
    std::optional<std::uint64_t> u64;
    bool u128_ok;
    // The range is signed: 9223372036854775807 is the highest id and -9223372036854775808 the
    // lowest, with a refused row just beyond each.
    std::optional<std::int64_t> id;
  } cases[] = {
      {u64_max, std::numeric_limits<std::uint64_t>::max(), true, std::nullopt},
      {"18446744073709551616", std::nullopt, true, std::nullopt},
      {u128_max, std::nullopt, true, std::nullopt},
      {"340282366920938463463374607431768211456", std::nullopt, false, std::nullopt},
      {" 12 ", 12, true, 12},
      {"+12", 12, true, 12},
      {"-12", std::nullopt, false, -12},
      {"", std::nullopt, false, std::nullopt},
      {"+", std::nullopt, false, std::nullopt},
      {"-", std::nullopt, false, std::nullopt},
      {"1 2", std::nullopt, false, std::nullopt},
      {"12a", std::nullopt, false, std::nullopt},
      {"0xc", std::nullopt, false, std::nullopt},
      {"1e3", std::nullopt, false, std::nullopt},
      {"1,000", std::nullopt, false, std::nullopt},
      {"++12", std::nullopt, false, std::nullopt},
      {"+ 12", std::nullopt, false, std::nullopt},
      {"0007", 7, true, 7},
      {"\u3000" "12\u3000", 12, true, 12},
      {"\u00a0\t12\n\u2029", 12, true, 12},
      {"\u200b" "12", std::nullopt, false, std::nullopt},  // zero width space is not white space
      {"9223372036854775807", 9223372036854775807ULL, true, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 9223372036854775808ULL, true, std::nullopt},
      {"-9223372036854775808", std::nullopt, false, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::uint64_t> a = parse_u64(c.text, "order_id");
    if (c.u64) {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(*a, *c.u64);
    } else {
      // The error names the field passed in; order_id here and amount below show that it is not
      // fixed text.
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().text(), "Invalid order_id.");
    }
    Result<core::U128> b = parse_u128(c.text, "amount");
    EXPECT_EQ(b.has_value(), c.u128_ok);
    if (!b) {
      EXPECT_EQ(b.error().text(), "Invalid amount.");
    }
    // Takes no field name; its error names upload_id itself.
    Result<std::int64_t> id = upload_id(c.text);
    if (c.id) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().text(), "Invalid upload_id.");
    }
  }
  // The loop looks only at success for u128, so the value of the largest one is compared here.
  EXPECT_EQ(*parse_u128(u128_max, "amount"), core::kU128Max);
}

}  // namespace
}  // namespace velnar::node::api::commands
