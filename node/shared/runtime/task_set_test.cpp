/*
 * Tests the set's counting, its cancellation and its handling of exceptions on a real
 * multi-threaded runtime. Tasks are held back by tokens and report through an atomic counter, so
 * the tests control when they end without depending on timing. The logging test is different: it
 * starts this same binary again as a separate process, with one test selected, and examines what
 * that process wrote to standard error.
 */
#include "node/shared/runtime/task_set.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/telemetry.hpp"

// The process environment, which POSIX leaves to the program to declare. It is copied for the
// child process below.
extern char** environ;

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;

class TaskSetTest : public ::testing::Test {
 protected:
  // Spins until `pred` holds: for counts that change on another thread right after
  // the event a test waits for, with no timing involved.
  template <typename Pred>
  static void await_true(Pred pred) {
    while (!pred()) {
      std::this_thread::yield();
    }
  }

  Runtime rt_{4};
};

Task<void> wait_then_count(CancelToken release, std::atomic<int>* ended) {
  co_await release.cancelled();
  // Runs before the frame is destroyed, and so before the set's count drops: whoever sees the
  // smaller count also sees this increment.
  ended->fetch_add(1);
}

Task<int> wait_and_read(const TaskSet* set, std::atomic<int>* ended) {
  co_await set->wait();
  // Read straight after the wait, so a wait that returned early would show up as a value below the
  // number of tasks.
  co_return ended->load();
}

TEST_F(TaskSetTest, WaitReturnsOnlyAfterEveryTaskHasEnded) {
  // Repeated because the order in which the tasks end and the waiter starts differs from round to
  // round.
  for (int round = 0; round < 20; ++round) {
    TaskSet set(rt_.executor());
    CancelToken release;
    std::atomic<int> ended{0};
    constexpr int kTasks = 8;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(set.spawn("waiter", wait_then_count(release.child(), &ended)));
    }
    // Exact at this point: all eight tasks are held by `release`, whether or not they have
    // started.
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kTasks));
    auto seen = asio::co_spawn(rt_.executor(), wait_and_read(&set, &ended), asio::use_future);
    release.cancel();
    EXPECT_EQ(seen.get(), kTasks);
    EXPECT_EQ(set.size(), 0u);
  }
}

TEST_F(TaskSetTest, CountGoesDownAsTasksEnd) {
  TaskSet set(rt_.executor());
  CancelToken first;
  CancelToken second;
  std::atomic<int> ended{0};
  set.spawn("first", wait_then_count(first, &ended));
  set.spawn("second", wait_then_count(second, &ended));
  EXPECT_EQ(set.size(), 2u);
  first.cancel();
  // `cancel` does not wait for the task, whose count drops on a worker thread a little later.
  await_true([&] { return set.size() == 1; });
  EXPECT_EQ(ended.load(), 1);
  second.cancel();
  block_on(rt_.executor(), set.wait());
  EXPECT_EQ(set.size(), 0u);
  block_on(rt_.executor(), set.wait());  // an empty set waits for nothing
}

Task<void> throw_runtime_error() {
  throw std::runtime_error("boom");
  co_return;
}
Task<void> throw_int() {
  // Not derived from std::exception, so it takes the catch-all branch of the task's boundary.
  throw 7;
  co_return;
}
Task<void> count_once(std::atomic<int>* ended) {
  ended->fetch_add(1);
  co_return;
}

TEST_F(TaskSetTest, AThrowingTaskIsContainedAtItsBoundary) {
  TaskSet set(rt_.executor());
  std::atomic<int> ended{0};
  set.spawn("throws", throw_runtime_error());
  set.spawn("throws anything", throw_int());
  set.spawn("fine", count_once(&ended));
  block_on(rt_.executor(), set.wait());
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(set.spawn("after", count_once(&ended)));  // the set still works
  block_on(rt_.executor(), set.wait());
  EXPECT_EQ(ended.load(), 2);
}

// Runs in a child process only (see below): installs the log subscriber and lets a
// task throw. The subscriber is once per process, hence the child.
TEST(TaskSetLogChild, ThrowInATask) {
  // In an ordinary run of the whole binary the variable is unset and the test skips itself,
  // leaving the process-wide logging alone.
  if (std::getenv("VELNAR_TASK_SET_LOG_CHILD") == nullptr) {
    GTEST_SKIP() << "runs as the child of TheEscapedExceptionIsLoggedWithTheTasksName";
  }
  // An inherited level could otherwise hide the error line the parent looks for.
  unsetenv("SPDLOG_LEVEL");
  telemetry::init();
  Runtime rt(2);
  TaskSet set(rt.executor());
  set.spawn("sync", throw_runtime_error());
  block_on(rt.executor(), set.wait());
}

// Standard error of this test binary run again as the child above: a fresh process
// rather than a fork, which is unsafe with the worker threads of other tests alive.
std::string log_of_throwing_task() {
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error goes into the pipe, and its standard output is discarded so that
  // the test framework's report stays out of the parent's.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // On Linux this path names the running executable, so the child is the same binary wherever it
  // is installed. The strings are named locals because argv needs writable pointers that stay
  // valid until the spawn.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=TaskSetLogChild.ThrowInATask";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_strings = {"VELNAR_TASK_SET_LOG_CHILD=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  // Pointers are taken only once `env_strings` is complete; adding a string later could move the
  // others and leave these dangling.
  for (auto& e : env_strings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success.
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end. While it stays open, the read loop would never see end
  // of file, even after the child has exited.
  close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buf[1024];
    // Drains the pipe until end of file before waiting for the child: with the order reversed, a
    // child that filled the pipe would block on writing while the parent blocked on waiting.
    for (ssize_t n = 0; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    ADD_FAILURE() << "posix_spawn: " << spawned;
  }
  close(fds[0]);
  return out;
}

TEST_F(TaskSetTest, TheEscapedExceptionIsLoggedWithTheTasksName) {
  const auto out = log_of_throwing_task();
  EXPECT_NE(out.find("ERROR velnar_node::shared::runtime: "), std::string::npos) << out;
  // The task name and the exception's text have to appear side by side as fields of the logged
  // line.
  EXPECT_NE(out.find("task=sync error=boom"), std::string::npos) << out;
}

Task<void> loop_until_cancelled(CancelToken token, std::atomic<int>* ended) {
  for (;;) {
    // The hour is far longer than the test should take, so in practice the loop ends through the
    // token. False means that the sleep was cut short by it.
    const bool slept = co_await sleep_or_cancel(std::chrono::hours(1), token);
    if (!slept) {
      break;
    }
  }
  ended->fetch_add(1);
}

TEST_F(TaskSetTest, StopCancelsEveryTaskTokenAndRefusesNewWork) {
  CancelToken root;
  TaskSet set(rt_.executor(), root);
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i) {
    // The lambda is not a coroutine itself. It returns a named one that owns its token, so nothing
    // in the frame refers back to the lambda after `spawn` returns.
    set.spawn("loop", [&ended](CancelToken token) { return loop_until_cancelled(std::move(token), &ended); });
  }
  block_on(rt_.executor(), set.stop());
  // `stop` has waited for all tasks, so the count is final and needs no spinning.
  EXPECT_EQ(ended.load(), 5);
  EXPECT_TRUE(set.token().is_cancelled());
  EXPECT_FALSE(root.is_cancelled());  // the parent is not touched
  EXPECT_FALSE(set.spawn("late", count_once(&ended)));
  EXPECT_EQ(set.size(), 0u);
}

TEST_F(TaskSetTest, TaskTokensFollowTheParentAndTheSetsLifetime) {
  CancelToken root;
  std::atomic<int> ended{0};
  {
    TaskSet set(rt_.executor(), root);
    CancelToken seen;
    set.spawn("loop", [&](CancelToken token) {
      // `spawn` calls the lambda before it returns, on this thread, so `seen` is already the
      // task's token when it is checked below.
      seen = token;
      return loop_until_cancelled(std::move(token), &ended);
    });
    EXPECT_FALSE(seen.is_cancelled());
    root.cancel();
    EXPECT_TRUE(seen.is_cancelled());
    // Cancelling `root` travels down through the set's token to the task's, so the wait ends
    // although nobody cancelled the set itself.
    block_on(rt_.executor(), set.wait());
  }
  EXPECT_EQ(ended.load(), 1);

  CancelToken survivor;
  {
    TaskSet set(rt_.executor());
    survivor = set.child_token();
    set.spawn("loop", loop_until_cancelled(survivor, &ended));
  }  // dropping the set cancels its tasks
  EXPECT_TRUE(survivor.is_cancelled());
  // The destructor cancels but does not wait, so the task may still be running here. Spinning also
  // keeps `ended` in scope until the task has raised it from 1 to 2.
  await_true([&] { return ended.load() == 2; });
}

}  // namespace
}  // namespace velnar::node::runtime
