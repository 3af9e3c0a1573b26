// A host in another process: the client reaches it through the peer address text
// the host printed, as a renter reaches a host through its published offer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

extern char** environ;

namespace velnar::node::transport {
namespace {

// Assertion helpers usable inside coroutines (no ASSERT_*: it returns).
template <typename R>
void expect_err(const R& r, AppError::Kind kind) {
  EXPECT_FALSE(r.has_value()) << "expected an error";
  if (!r.has_value()) {
    EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  }
}
template <typename R>
std::string err_text(const R& r) {
  return r.has_value() ? std::string("<no error>") : r.error().text();
}

// The host program with pipes on its standard input and output.
class HostProcess {
 public:
  HostProcess() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(VELNAR_PEER_HOST), nullptr};
    if (posix_spawn(&pid_, VELNAR_PEER_HOST, &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~HostProcess() {
    if (stdin_ >= 0) {
      ::close(stdin_);
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_) {
      std::fclose(stdout_);
    }
  }

  // The first line the host printed: its peer address text.
  std::string read_line() {
    std::string line;
    if (!stdout_) {
      return line;
    }
    for (int c = std::fgetc(stdout_); c != EOF && c != '\n'; c = std::fgetc(stdout_)) {
      line.push_back(static_cast<char>(c));
    }
    return line;
  }

  // Closes the host's input and returns its exit status.
  int stop() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(NetProcess, PutThenGetAcrossProcesses) {
  HostProcess host;
  ASSERT_TRUE(host.started());
  const std::string peer = host.read_line();
  ASSERT_FALSE(peer.empty());
  ASSERT_OK(parse_peer(peer));

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velnar-net-process-" + std::to_string(::getpid()));
  std::string shard(200'003, '\0');
  for (std::size_t i = 0; i < shard.size(); ++i) {
    shard[i] = static_cast<char>(i * 7 % 253);
  }
  std::ofstream(file, std::ios::binary) << shard;

  run_task([&]() -> Task<void> {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    Task<Result<std::shared_ptr<Net>>> starting =
        Net::start(NodeSecretKey(seed), config::NetworkConfig{}, nullptr, std::nullopt, NetOptions{.bind_ip = "127.0.0.1"});
    Result<std::shared_ptr<Net>> client = co_await std::move(starting);
    if (!client) {
      ADD_FAILURE() << client.error().display();
      co_return;
    }
    Net& net = **client;
    Result<Response> put = co_await net.put(peer, 12, 3, file, shard.size());
    EXPECT_OK(put);
    EXPECT_TRUE(put && put->ok);
    Result<GetResult> got = co_await net.get(peer, 12, 3, 0, shard.size(), std::nullopt);
    EXPECT_OK(got);
    EXPECT_TRUE(got && std::string(got->data.begin(), got->data.end()) == shard);
    Result<GetResult> missing = co_await net.get(peer, 12, 4, 0, shard.size(), std::nullopt);
    expect_err(missing, AppError::Kind::Network);
    co_await net.close();
  }());
  std::filesystem::remove(file);
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace velnar::node::transport
