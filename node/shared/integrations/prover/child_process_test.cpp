#include "node/shared/integrations/prover/child_process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::prover {
namespace {

tl::expected<ChildExit, core::IoError> run_sh(const std::string& script) {
  return run_task(run_child({"sh", "-c", script}));
}

TEST(RunChild, ReportsTheExitStatusOrTheSignal) {
  auto ok = run_sh("exit 0");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  auto three = run_sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->exited);
  EXPECT_EQ(three->code, 3);
  EXPECT_EQ(three->stderr_tail, "err\n");
  auto killed = run_sh("kill -TERM $$");
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_FALSE(killed->success());
}

TEST(RunChild, KeepsOnlyTheLast64KiBOfStandardError) {
  // 1 MiB on each stream, then a mark at the very end of standard error.
  auto r = run_sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero | tr '\\0' a >&2; printf END >&2");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->success());
  ASSERT_EQ(r->stderr_tail.size(), kStderrKeep);
  EXPECT_EQ(r->stderr_tail.substr(kStderrKeep - 4), "aEND");
}

TEST(RunChild, StartsTheProgramWithSigpipeAtItsDefault) {
  // The node ignores SIGPIPE for its sockets; an ignored signal would pass
  // through exec, so a prover writing to a closed pipe would spin on EPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  auto r = run_sh("grep SigIgn /proc/$$/status >&2");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r);
  const std::string line = r->stderr_tail;
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(RunChild, AProgramThatCannotBeFoundIsAnOsError) {
  auto r = run_task(run_child({"velnar-no-such-program-here"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velnar::node::prover
