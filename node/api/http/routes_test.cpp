#include "node/api/http/routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velnar::node::api::http
