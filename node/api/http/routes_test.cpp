#include "node/api/http/routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::api::http {
namespace {

// The refusals come before the command runs, so no node is needed for them.
TEST(ApiHandler, RefusesAnythingButTheExactBearerFormBeforeLookingFurther) {
  Ctx ctx;
  ctx.token = std::string(32, 'a') + std::string(32, '0');
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> origin;
    unsigned status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"trailing space", "Bearer " + ctx.token + " ", std::nullopt, 401, "unauthorized"},
      {"trailing tab", "Bearer " + ctx.token + "\t", std::nullopt, 401, "unauthorized"},
      {"lower-case scheme", "bearer " + ctx.token, std::nullopt, 401, "unauthorized"},
      {"token alone", ctx.token, std::nullopt, 401, "unauthorized"},
      {"empty", "", std::nullopt, 401, "unauthorized"},
      {"missing", std::nullopt, std::nullopt, 401, "unauthorized"},
      {"not visible ASCII", "Bearer " + ctx.token.substr(0, 63) + "\x01", std::nullopt, 401, "unauthorized"},
      {"one character off", "Bearer " + ctx.token.substr(0, 63) + "1", std::nullopt, 401, "unauthorized"},
      {"right token, Origin", "Bearer " + ctx.token, "null", 403, "forbidden"},
      {"wrong token, Origin", "Bearer " + std::string(64, 'b'), "http://localhost:1", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHeaders headers;
    headers.authorization = c.authorization;
    headers.origin = c.origin;
    const Response r = run_task(api(ctx, "get_status", headers, ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ApiHandler, AnEmptyControlTokenAcceptsNothing) {
  Ctx ctx;
  RequestHeaders headers;
  headers.authorization = "Bearer ";
  EXPECT_EQ(run_task(api(ctx, "get_status", headers, "")).status, 401u);
}

// Nesting `levels` arrays deep inside the member "extra" of `object_start`.
std::string nested(std::string object_start, int levels) {
  return object_start + R"(,"extra":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Each body is refused by the command's request reader before the command
// touches the node (so none is needed): the body is read whole and strictly.
TEST(ApiHandler, ReadsTheBodyStrictlyWhole) {
  Ctx ctx;
  ctx.token = std::string(64, 'c');
  RequestHeaders headers;
  headers.authorization = "Bearer " + ctx.token;
  struct Case {
    const char* name;
    const char* cmd;
    std::string body;
    std::string message;
  };
  const std::string market = R"("pricing":{"mode":"market","slippage_bps":200})";
  const std::vector<Case> cases = {
      // A repeated key is the reader's fault, never the last one's value.
      {"repeated key", "cancel_order", R"({"order_id":"12","order_id":"x"})",
       "Invalid request: duplicate field `order_id`."},
      {"repeated key below", "quote_order",
       R"({"shard_bytes":1,"k":1,"duration":1,"pricing":{"mode":"market","mode":"manual","slippage_bps":100}})",
       "Invalid request: duplicate field `mode`."},
      // Text after a NUL byte is not dropped: the body is unreadable, so null.
      {"NUL after the value", "cancel_order", std::string(R"({"order_id":"x"})") + '\0' + R"({"order_id":"1"})",
       "Invalid request: invalid type: null, expected struct OrderIdReq."},
      {"NUL inside a text", "cancel_order", std::string(R"({"order_id":"x)") + '\0' + R"("})",
       "Invalid request: invalid type: null, expected struct OrderIdReq."},
      // "-0" is a negative integer to an unsigned field.
      {"-0 for a u64", "quote_order", R"({"shard_bytes":-0,"k":1,"duration":1,)" + market + "}",
       "Invalid request: invalid value: integer `-0`, expected u64."},
      {"-0 for a u32", "withdraw_collateral", R"({"order_id":"x","slot":-0})",
       "Invalid request: invalid value: integer `-0`, expected u32."},
      // Deep nesting is refused before anything recurses over it.
      {"100 000 deep", "cancel_order", nested(R"({"order_id":"x")", 100'000),
       "Invalid request: recursion limit exceeded."},
      {"as deep as allowed", "cancel_order", nested(R"({"order_id":"x")", 127), "Invalid order_id."},
      {"one level deeper", "cancel_order", nested(R"({"order_id":"x")", 128),
       "Invalid request: recursion limit exceeded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = run_task(api(ctx, c.cmd, headers, c.body));
    EXPECT_EQ(r.status, 400u);
    const auto answer = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("code", ""), "INVALID_INPUT") << r.body;
    EXPECT_EQ(answer.value("message", ""), c.message) << r.body;
  }
}

}  // namespace
}  // namespace velnar::node::api::http
