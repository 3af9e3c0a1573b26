/*
 * Pins the exact text that format_event produces, since readers of the log depend on its spacing,
 * quoting and escapes. The cases go through Field's constructors, so they also cover which variant
 * type each C++ value ends up in. The last test needs a process in which init has never run.
 */
#include "node/shared/telemetry/log.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velnar::node::telemetry {
namespace {

// Has nothing but display(), which is enough to select Field's HasDisplay constructor.
struct FakeError {
  std::string display() const { return "chain: nonce too low"; }
};

TEST(FormatEvent, WritesLevelTargetMessageAndTypedFields) {
  const std::string owned = "owned";
  EXPECT_EQ(format_event(Level::Warn, "velnar_node::app", "Khởi động", {}), " WARN velnar_node::app: Khởi động");
  // The largest unsigned value would print as -1 if it were stored as signed. The error text gets
  // quotes because it holds spaces, while "plain" and "owned" stay bare.
  EXPECT_EQ(format_event(Level::Debug, "t", "m",
                         {{"s", "plain"},
                          {"o", owned},
                          {"i", -3},
                          {"u", std::numeric_limits<std::uint64_t>::max()},
                          {"f", 0.5},
                          {"b", false},
                          {"error", FakeError{}}}),
            "DEBUG t: m s=plain o=owned i=-3 u=18446744073709551615 f=0.5 b=false error=\"chain: nonce too low\"");
}

TEST(FormatEvent, EscapesControlCharactersInEveryPart) {
  struct Case {
    std::string value;
    std::string want;  // as written after "v="
  };
  // The expected texts are raw strings, so \n in them is a backslash and a letter. The case with a
  // NUL passes its length, 5, because a plain literal would stop at "nul".
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {"a\r\nb", R"("a\r\nb")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},             // NEL
      {"ls\xe2\x80\xa8", R"("ls\u{2028}")"},       // line separator
      {"bidi\xe2\x80\xae", R"("bidi\u{202e}")"},   // right-to-left override
      {"bad\xff", R"("bad\xff")"},                 // invalid UTF-8
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
      {"quote\"back\\", R"("quote\"back\\")"},
      {"a=b", R"("a=b")"},
      {"", R"("")"},
      {"Tiếng_Việt", "Tiếng_Việt"},
      {"C:/path/file.bin", "C:/path/file.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_event(Level::Info, "t", "m", {{"v", c.value}}), " INFO t: m v=" + c.want);
  }
  // Target, message and field name are escaped but not quoted, so the backslash after "next" stays
  // single.
  EXPECT_EQ(format_event(Level::Error, "t\n", "line\nnext\\", {{"k\r", 1}}), "ERROR t\\n: line\\nnext\\ k\\r=1");
}

TEST(Log, NothingIsEnabledBeforeInit) {
  // This binary installs no subscriber in its own process.
  EXPECT_FALSE(enabled(Level::Error, "velnar_node::app"));
  // Has no result to check; the test only requires that the call returns normally.
  log::error("velnar_node::app", "dropped", {{"k", 1}});
}

}  // namespace
}  // namespace velnar::node::telemetry
