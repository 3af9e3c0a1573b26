/*
 * Checks the two order requests in the stages they pass through: JSON text is parsed to a value,
 * the value is read into a DTO, and the DTO is validated. Reading judges shape and types only, so
 * a k of 0 reads without error and is left for validate to refuse. The expected texts also fix
 * which fault is named when an input has several. Validation needs real paths, so its tests share
 * a fixture with a temporary directory.
 */
#include "node/features/orders/dto.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::orders {
namespace {

// Folds parsing and reading into one string, so that a table row can expect a failure of either.
// The "parse: " prefix marks the first step: a key repeated in the text fails there, while the
// reader's own messages come back bare.
template <typename T>
std::string read_error(const std::string& text) {
  auto value = core::parse_json(text);
  if (!value) {
    return "parse: " + value.error().message;
  }
  auto r = core::read_json<T>(*value);
  return r ? std::string("ok") : r.error().message;
}

// Rows with two faults pin the order of reporting. With k "x" and duration -1, the keys sort as
// duration, k, path, price, so the duration is named. With k "3" and no path, the type error wins
// over the missing field. 4294967296 is one above the largest u32 and fails as a value, whereas
// 3.0 fails as a type although it is whole.
TEST(StartUploadDto, ReadsObjectsAndArraysWithTheReadersMessages) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"path":"/a","k":3,"price":"100","duration":864})", "ok"},
      {R"({"path":"/a","k":3,"price":"100","duration":864,"name":"x"})", "ok"},
      {R"({"k":3,"price":"100","duration":864})", "missing field `path`"},
      {R"({"path":"/a","price":"100","duration":864})", "missing field `k`"},
      {R"({"path":"/a","k":3,"duration":864})", "missing field `price`"},
      {R"({"path":"/a","k":3,"price":"100"})", "missing field `duration`"},
      // Values are read in the keys' byte order, before any missing field.
      {R"({"k":"x","duration":-1,"path":"/a","price":"1"})", "invalid value: integer `-1`, expected u64"},
      {R"({"k":"3","price":"100","duration":864})", "invalid type: string \"3\", expected u32"},
      {R"({"path":"/a","k":3,"price":100,"duration":864})", "invalid type: integer `100`, expected a string"},
      {R"({"path":"/a","k":3.0,"price":"1","duration":864})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"path":"/a","k":-1,"price":"1","duration":864})", "invalid value: integer `-1`, expected u32"},
      {R"({"path":"/a","k":4294967296,"price":"1","duration":864})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"/a","k":3,"price":"1","duration":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"/a","path":"/b","k":3,"price":"1","duration":8})", "parse: duplicate field `path`"},
      {R"(["/a",3,"100",864])", "ok"},
      {R"(["/a",3,"100"])", "invalid length 3, expected struct StartUploadDto with 4 elements"},
      {R"(["/a",3,"100",864,1])", "invalid length 5, expected fewer elements in array"},
      {R"("/a")", "invalid type: string \"/a\", expected struct StartUploadDto"},
      {R"(5)", "invalid type: integer `5`, expected struct StartUploadDto"},
      {R"(null)", "invalid type: null, expected struct StartUploadDto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error<StartUploadDto>(c.json), c.error);
  }
  // The table shows only that the array is accepted; here each element is checked against its
  // field, as position alone decides where it goes.
  auto parsed = core::read_json_text<StartUploadDto>(R"(["/a",3,"100",864])");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->path, "/a");
  EXPECT_EQ(parsed->k, 3u);
  EXPECT_EQ(parsed->price, "100");
  EXPECT_EQ(parsed->duration, 864u);
}

// parse_json already refuses a repeated key in text, so the value is built by hand to reach the
// reader's own check. Price and duration are absent too, which shows that the duplicate is
// reported before a missing field.
TEST(StartUploadDto, RefusesARepeatedKeyOfABuiltValue) {
  const auto value = core::JsonValue::object({{"path", core::JsonValue::string("/a")},
                                              {"k", core::JsonValue::number_u64(1)},
                                              {"path", core::JsonValue::string("/b")}});
  auto r = core::read_json<StartUploadDto>(value);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate field `path`");
}

// k may be absent, null or left off the end of the array, so three elements read as well as four.
// The kind is case-sensitive: "Manual" is an unknown variant. An inner array counts only what
// follows the kind, so one holding just "market" has length 0.
TEST(PlaceOrderDto, ReadsItsPriceChoiceAndAnOptionalK) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"path":"/a","duration":864,"price":{"kind":"manual","price":"5"}})", "ok"},
      {R"({"path":"/a","duration":864,"price":{"kind":"market","slippage_bps":100},"k":null})", "ok"},
      {R"({"path":"/a","duration":864,"price":{"kind":"manual","price":"5"},"k":0})", "ok"},
      {R"({"path":"/a","duration":864})", "missing field `price`"},
      {R"({"path":"/a","price":{"kind":"market","slippage_bps":1}})", "missing field `duration`"},
      {R"({"path":"/a","duration":8,"price":{"kind":"Manual","price":"5"}})",
       "unknown variant `Manual`, expected `manual` or `market`"},
      {R"({"path":"/a","duration":8,"price":{"price":"5"}})", "missing field `kind`"},
      {R"({"path":"/a","duration":8,"price":{"kind":1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"path":"/a","duration":8,"price":{"kind":"manual"}})", "missing field `price`"},
      {R"({"path":"/a","duration":8,"price":{"kind":"market","price":"5"}})", "missing field `slippage_bps`"},
      {R"({"path":"/a","duration":8,"price":{"kind":"market","slippage_bps":"100"}})",
       "invalid type: string \"100\", expected u32"},
      {R"({"path":"/a","duration":8,"price":"5"})",
       "invalid type: string \"5\", expected internally tagged enum PriceChoice"},
      {R"(["/a",864,{"kind":"market","slippage_bps":300}])", "ok"},
      {R"(["/a",864,{"kind":"market","slippage_bps":300},2])", "ok"},
      {R"(["/a",864])", "invalid length 2, expected struct PlaceOrderDto with 4 elements"},
      {R"(["/a",864,["manual","7"]])", "ok"},
      {R"(["/a",864,["market"]])",
       "invalid length 0, expected struct variant PriceChoice::Market with 1 element"},
      {R"(["/a",864,["manual","7","8"]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["/a",864,[]])", "missing field `kind`"},
      {R"(true)", "invalid type: boolean `true`, expected struct PlaceOrderDto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error<PlaceOrderDto>(c.json), c.error);
  }
  // The kind alone chooses the variant: under "market" the price key is ignored like an unknown
  // one, although "manual" would read it.
  auto both = core::read_json_text<PlaceOrderDto>(
      R"({"path":"/a","duration":8,"price":{"kind":"market","price":"5","slippage_bps":500}})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->price.kind, PriceChoice::Kind::Market);
  EXPECT_EQ(both->price.slippage_bps, 500u);
  EXPECT_FALSE(both->k.has_value());
  auto with_k = core::read_json_text<PlaceOrderDto>(R"(["/a",864,["manual","7"],2])");
  ASSERT_TRUE(with_k.has_value());
  EXPECT_EQ(with_k->k, std::optional<std::uint32_t>(2));
  EXPECT_EQ(with_k->price.price, "7");
}

// The largest accepted price is 2^128 - 1, and the next number is refused rather than wrapped to
// 0. White space is allowed around the number but not inside it, and only one plus sign. A text of
// zeros is well-formed, so it gets the zero sentence instead of the format one.
TEST(ParsePrice, AcceptsOnlyAPositiveDecimalWithin128Bits) {
  const struct {
    const char* text;
    const char* error;  // nullptr: accepted
    U128 value;
  } cases[] = {
      {"  +42\t", nullptr, 42},
      {"42", nullptr, 42},
      {"340282366920938463463374607431768211455", nullptr, core::kU128Max},
      {"340282366920938463463374607431768211456", "Invalid price.", 0},
      {"-1", "Invalid price.", 0},
      {"1.5", "Invalid price.", 0},
      {"", "Invalid price.", 0},
      {"+", "Invalid price.", 0},
      {"++1", "Invalid price.", 0},
      {"1 2", "Invalid price.", 0},
      {"0", "The price must be greater than 0.", 0},
      {" 000 ", "The price must be greater than 0.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_price(c.text);
    if (c.error == nullptr) {
      ASSERT_OK(r);
      EXPECT_TRUE(*r == c.value);
    } else {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

class Validation : public ::testing::Test {
 protected:
  Validation() {
    std::ofstream(file_) << "data";
    std::filesystem::create_directories(folder_);
  }
  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed after them.
  db::testing::TempDir dir_;
  const std::string file_ = (dir_.path() / "file.bin").string();
  const std::string folder_ = (dir_.path() / "album").string();
  const std::string missing_ = (dir_.path() / "missing").string();
};

// Rows that break several rules show which check comes first. A missing path with k 0, price "x"
// and duration 0 breaks all four and gets the path's sentence; with a real file the same values
// get k's. The ends 1 and 64 for k, and 1 and 115200 for the duration, are valid, while 0, 65 and
// 115201 are refused.
TEST_F(Validation, StartUploadChecksInOrderWithItsSentences) {
  const std::string duration_msg = "The duration must be between 1 and 115200 base periods (400 days).";
  const struct {
    std::string path;
    std::uint32_t k;
    std::string price;
    std::uint64_t duration;
    std::string error;  // empty: valid
  } cases[] = {
      {file_, 3, "100", 864, ""},
      {folder_, 64, " +7 ", 115200, ""},
      {file_, 1, "1", 1, ""},
      {missing_, 0, "x", 0, "File or folder not found."},
      {"", 3, "100", 864, "File or folder not found."},
      {file_, 0, "x", 0, "k must be between 1 and 64."},
      {file_, 65, "100", 864, "k must be between 1 and 64."},
      {file_, 3, "abc", 0, "Invalid price."},
      {file_, 3, "0", 0, "The price must be greater than 0."},
      {file_, 3, "100", 0, duration_msg},
      {file_, 3, "100", 115201, duration_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " k " + std::to_string(c.k) + " " + c.price + " " + std::to_string(c.duration));
    // validate can be called only on an rvalue, so a fresh DTO is built and the row stays intact
    // for the comparisons below.
    auto r = StartUploadDto{c.path, c.k, c.price, c.duration}.validate();
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->k, c.k);
      EXPECT_EQ(r->duration, c.duration);
    } else {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The order differs from StartUploadDto: the duration comes before k, and the price last, so
// duration 0, k 0 and price "x" together give the duration's sentence. The folder is refused here
// although an upload accepts it. A slippage_bps of 200 is 2%, which is not one of the four
// choices.
TEST_F(Validation, PlaceOrderChecksInOrderWithItsSentences) {
  const std::string duration_msg = "The duration must be between 1 and 115200 base periods (400 days).";
  const auto manual = [](std::string p) { return PriceChoice{PriceChoice::Kind::Manual, std::move(p), 0}; };
  const auto market = [](std::uint32_t bps) { return PriceChoice{PriceChoice::Kind::Market, "", bps}; };
  const struct {
    std::string path;
    std::uint64_t duration;
    PriceChoice price;
    std::optional<std::uint32_t> k;
    std::string error;
    Pricing pricing;
  } cases[] = {
      {file_, 864, manual("+9"), std::nullopt, "", Pricing::manual(9)},
      {file_, 864, market(1000), 64, "", Pricing::market(1000)},
      {folder_, 864, manual("9"), 3, "File not found.", {}},
      {missing_, 0, manual("x"), 0, "File not found.", {}},
      {file_, 0, manual("x"), 0, duration_msg, {}},
      {file_, 864, manual("x"), 0, "k must be between 1 and 64.", {}},
      {file_, 864, manual("x"), 65, "k must be between 1 and 64.", {}},
      {file_, 864, manual("x"), 2, "Invalid price.", {}},
      {file_, 864, manual("00"), 2, "The price must be greater than 0.", {}},
      {file_, 864, market(200), 2, "Slippage must be 1%, 3%, 5% or 10%.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.error);
    auto r = PlaceOrderDto{c.path, c.duration, c.price, c.k}.validate();
    if (c.error.empty()) {
      ASSERT_OK(r);
      // The text "+9" must have become the number 9 here, and an absent k must stay absent rather
      // than turn into 0.
      EXPECT_EQ(r->pricing, c.pricing);
      EXPECT_EQ(r->k, c.k);
    } else {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace velnar::node::orders
