/*
 * Tests the installed subscriber from end to end, through real environment variables and real
 * standard error output. Each test hands a body to stderr_of_child, which runs it in a forked
 * process and collects its output through a pipe; events_of then strips the time stamps so that
 * lines compare exactly. The parent must never call init itself, or its children would inherit an
 * installed subscriber and ignore their own filter.
 */
#include "node/shared/telemetry/telemetry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/shared/telemetry/log.hpp"

namespace velnar::node::telemetry {
namespace {

// Runs `body` in a child process with SPDLOG_LEVEL set to `filter` (or unset) and
// returns what the child wrote on standard error. init is once per process, so
// every test that installs the subscriber does it in a child.
std::string stderr_of_child(std::optional<std::string> filter, const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Standard error is redirected and the variable set before the body runs, because init reads
    // the environment when called.
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    if (filter) {
      setenv("SPDLOG_LEVEL", filter->c_str(), 1);
    } else {
      unsetenv("SPDLOG_LEVEL");
    }
    body();
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // could print the parent's pending output twice.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report end of file after the child
  // exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  // Drains the pipe before waiting: a child that fills it would block in write while the parent
  // blocked in waitpid.
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Also fails when a signal ended the child, so an abort inside a body shows up here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The lines without their time stamps; every line must carry one.
std::vector<std::string> events_of(const std::string& text) {
  // Six fraction digits match the microseconds of the logger's pattern, and the group keeps the
  // rest, including the leading space of " WARN".
  static const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (.*)$)");
  std::vector<std::string> events;
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kStamp)) << line;
    // A line without a stamp leaves the match empty, so an empty event is added and the caller's
    // comparison fails as well.
    events.push_back(m[1]);
  }
  return events;
}

// One event of every level for the node, the networking and the SQL targets.
void emit_samples() {
  init();
  for (std::string_view target : {"velnar_node::app", "velnar_node::net::quic", "velnar_node::sql"}) {
    log::error(target, "e");
    log::warn(target, "w");
    log::info(target, "i");
    log::debug(target, "d");
  }
}

// The bare info level covers velnar_node::app, while velnar_node::net::quic falls under the
// velnar_node::net directive and stops at warn, as does velnar_node::sql.
const std::vector<std::string> kDefaultOutput = {
    "ERROR velnar_node::app: e",        " WARN velnar_node::app: w",        " INFO velnar_node::app: i",
    "ERROR velnar_node::net::quic: e",  " WARN velnar_node::net::quic: w",  "ERROR velnar_node::sql: e",
    " WARN velnar_node::sql: w",
};

TEST(TelemetryInit, WithoutTheVariableWritesTheDefaultSelection) {
  EXPECT_EQ(events_of(stderr_of_child(std::nullopt, emit_samples)), kDefaultOutput);
}

TEST(TelemetryInit, AnInvalidVariableFallsBackToTheDefaultSilently) {
  // The empty text is a variable that is set but holds no directive, a different path from the
  // unset variable above.
  for (const char* text : {"", "loud", "info,velnar_node::app=loud", "a=b=c", "=warn"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(events_of(stderr_of_child(std::string(text), emit_samples)), kDefaultOutput);
  }
}

TEST(TelemetryInit, AppliesPerTargetLevelsFromTheVariable) {
  // velnar_node::net::quic has no directive of its own here, so the bare error level leaves it a
  // single line.
  const auto events = events_of(stderr_of_child("error,velnar_node::app=debug,velnar_node::sql=info", emit_samples));
  const std::vector<std::string> want = {
      "ERROR velnar_node::app: e", " WARN velnar_node::app: w", " INFO velnar_node::app: i",
      "DEBUG velnar_node::app: d", "ERROR velnar_node::net::quic: e", "ERROR velnar_node::sql: e",
      " WARN velnar_node::sql: w", " INFO velnar_node::sql: i",
  };
  EXPECT_EQ(events, want);
}

TEST(TelemetryInit, OnlyTheFirstCallTakesEffectAndEarlierEventsAreDropped) {
  const auto events = events_of(stderr_of_child("warn", [] {
    log::error("velnar_node::app", "before init");
    init();
    // Had the second init read this value, "hidden" would be written; its absence shows that the
    // first filter, warn, still holds.
    setenv("SPDLOG_LEVEL", "debug", 1);
    init();
    log::info("velnar_node::app", "hidden");
    log::warn("velnar_node::app", "shown");
  }));
  EXPECT_EQ(events, std::vector<std::string>{" WARN velnar_node::app: shown"});
}

TEST(TelemetryInit, WritesFieldsAndCannotBeMadeToForgeALine) {
  const auto out = stderr_of_child(std::nullopt, [] {
    init();
    // The text after the newline imitates a complete stamped line, so unescaped it would pass
    // events_of as a second event.
    const std::string outside = "x\n2026-01-01T00:00:00.000000Z ERROR velnar_node::app: forged";
    log::info("velnar_node::app", "Đã nhận tệp", {{"name", outside}, {"size", 42}, {"ok", true}});
    // Debug is off under the default filter, so the macro skips its braces and the lambda never
    // runs.
    VELNAR_LOG_DEBUG("velnar_node::app", "never", {"n", [] {
                       std::abort();  // fields of a filtered-out event are not built
                       return 0;
                     }()});
  });
  const auto events = events_of(out);
  // Guards the index below and is itself the check that no second line appeared.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            " INFO velnar_node::app: Đã nhận tệp "
            "name=\"x\\n2026-01-01T00:00:00.000000Z ERROR velnar_node::app: forged\" size=42 ok=true");
}

}  // namespace
}  // namespace velnar::node::telemetry
