/*
 * Runs ProcessProver against a fake prover binary whose options bring about one fault at a time,
 * and checks the answer, the error kind and text, and which files remain. The fixture supplies two
 * shards, a seed and a work folder that does not exist yet, and works out the same file names as
 * prove(). Successful answers are compared with mock_proof(), which computes the same public
 * values and hash in this process. WSL runs go through a small shell script in place of the
 * launcher. Further tests cover build(), the mock itself and a proof whose wait is given up.
 */
#include "node/shared/integrations/prover/process_prover.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/sampling.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/prover/mock_prover.hpp"
#include "node/shared/integrations/prover/proof_files.hpp"
#include "node/shared/integrations/prover/testing/shard_files.hpp"
#include "node/shared/integrations/prover/wsl_path.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::prover {
namespace {

namespace fs = std::filesystem;
using testing::make_shard;
using testing::seed_of;
using testing::TempFolder;

// The build passes in the path of the fake program as a macro.
const std::string kFake = VELNAR_FAKE_PROVER_BIN;

// A file that is missing gives an empty string, which the polling loop in the abandoned-proof test
// relies on.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A word counts only once its NUL has been seen: "a\0b\0" gives a and b, while the b of "a\0b"
// would be dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

class ProcessProverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "data" / "prover";  // created by the first run
    input_.seed = seed_of(0x40);
    input_.slots.push_back(make_shard(dir_.path() / "0.shard", 1000, 1));
    input_.slots.push_back(make_shard(dir_.path() / "1.shard", 4096, 2));
  }

  // The fake stands first in the prefix, so it is the program started. The faults follow as its
  // first arguments, and "velnar-prover" is just another argument after them.
  ProcessProver native(std::vector<std::string> faults = {}) const {
    ProcessProverOptions o;
    o.binary = "velnar-prover";
    o.prefix = {kFake};
    o.prefix.insert(o.prefix.end(), faults.begin(), faults.end());
    return ProcessProver(o, work_);
  }

  // input_ is copied into the call, so a test may change it between runs without touching an
  // earlier one.
  Result<ProofOut> prove(const ProcessProver& p) const { return run_task(p.prove(input_)); }

  // Built from the current seed, so a test that changes input_.seed changes the expected names
  // too.
  fs::path in_file() const { return work_ / ("prove-" + run_id(input_.seed) + ".json"); }
  fs::path out_file() const { return work_ / ("proof-" + run_id(input_.seed) + ".json"); }

  TempFolder dir_;
  fs::path work_;
  ProveInput input_;
};

// The public values and the hash must equal the mock's, while the mode and the 7 milliseconds can
// only have come from the answer file. The work folder and its parent are both created by the run.
TEST_F(ProcessProverTest, ProvesLikeTheMockAndRemovesBothFiles) {
  ProcessProverOptions o;
  o.binary = kFake;  // no prefix: the binary is the program
  auto out = run_task(ProcessProver(o, work_).prove(input_));
  ASSERT_TRUE(out) << out.error().display();
  const ProofOut mock = mock_proof(input_);
  EXPECT_EQ(out->public_values, mock.public_values);
  EXPECT_EQ(out->proof, mock.proof);
  EXPECT_EQ(out->mode, "groth16");
  EXPECT_EQ(out->prove_ms, 7u);
  EXPECT_TRUE(fs::is_directory(work_));
  EXPECT_FALSE(fs::exists(in_file()));
  EXPECT_FALSE(fs::exists(out_file()));
}

TEST_F(ProcessProverTest, WritesTheInputFileByteForByte) {
  // A failing run leaves the input file for inspection.
  ProveInput one;
  one.seed = seed_of(0x01);
  one.slots.push_back(input_.slots[0]);
  // The two seeds begin 01 02 03 and 02 03 04, so the runs get the ids 010203040506 and
  // 020304050607 and do not overwrite each other's files.
  for (const ProveInput& in : {one, ProveInput{{}, seed_of(0x02)}}) {
    SCOPED_TRACE(in.slots.size());
    auto out = run_task(native({"--exit", "1"}).prove(in));
    ASSERT_FALSE(out);
    const std::string expected = *input_json(in, false);
    EXPECT_EQ(slurp(work_ / ("prove-" + run_id(in.seed) + ".json")), expected);
  }
  // The comparisons with input_json() above would pass even if its format changed, so the literal
  // texts here pin the format itself.
  ProveInput empty{{}, seed_of(0x02)};
  EXPECT_EQ(*input_json(empty, false),
            "{\"seed\":\"0x02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021\",\"slots\":[]}");
  const ProveSlot& s = one.slots[0];
  std::string root_hex;
  // The digits are worked out by hand to keep the expected text independent of chain::to_hex: a
  // byte 0xa7 gives 10, "a", from the shift and 7, "7", from the mask.
  for (std::uint8_t b : s.root) {
    static constexpr char kDigits[] = "0123456789abcdef";
    root_hex += kDigits[b >> 4];
    root_hex += kDigits[b & 15];
  }
  EXPECT_EQ(*input_json(one, false), "{\"seed\":\"0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\","
                                     "\"slots\":[{\"root\":\"0x" + root_hex + "\",\"leaf_count\":32,\"shard_path\":\"" +
                                         s.shard_path.string() + "\"}]}");
}

// The prefix has two entries, the fake and its recording option. The recorded list starts with
// that option because the program's own path is not among its arguments.
TEST_F(ProcessProverTest, PassesTheArgumentsAfterATwoEntryPrefix) {
  const fs::path record = dir_.path() / "args";
  auto out = prove(native({"--record-args=" + record.string()}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(split_nul(slurp(record)),
            (std::vector<std::string>{"--record-args=" + record.string(), "velnar-prover", "prove", "--input",
                                      in_file().string(), "--output", out_file().string(), "--mode", "groth16"}));
}

TEST_F(ProcessProverTest, FailedExitsKeepTheEndOfStandardError) {
  struct Case {
    std::string name;
    std::vector<std::string> faults;
    std::string text;
  };
  // With the two-byte é in front, the first case writes 501 characters in 502 bytes, so exactly
  // the é must fall away. In the last case 8 MiB goes to each stream, far more than a pipe holds,
  // so the run can end only if neither stream is left to fill up.
  const std::string tail(500, 'x');
  const std::vector<Case> cases = {
      {"status 3, 501 characters", {"--stderr", "\xC3\xA9" + tail, "--exit", "3"}, "Proof generation failed: " + tail},
      {"killed with stderr", {"--stderr", "dying", "--signal", std::to_string(SIGKILL)}, "Proof generation failed: dying"},
      {"killed silently", {"--signal", std::to_string(SIGTERM)}, "Proof generation failed: "},
      {"endless chatter", {"--stdout-bytes", "8388608", "--stderr-bytes", "8388608", "--exit", "1"},
       "Proof generation failed: " + std::string(500, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = prove(native(c.faults));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), AppError::Kind::Prover);
    EXPECT_EQ(out.error().text(), c.text);
    EXPECT_TRUE(fs::exists(in_file()));
  }
}

// The program succeeds but leaves no answer, so the failure comes from opening the output file and
// is of kind Io, not Prover. prove() returns before its removal step, which is why the input file
// is still there.
TEST_F(ProcessProverTest, ExitWithoutOutputIsAFileError) {
  auto out = prove(native({"--no-output"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::Io);
  ASSERT_NE(out.error().io_error(), nullptr);
  EXPECT_EQ(out.error().io_error()->code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::exists(in_file()));
}

TEST_F(ProcessProverTest, UnreadableAnswersAreInvalid) {
  struct Case {
    std::string fault;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"--junk", "The prover output is invalid: "},
      {"--duplicate-key", "The prover output is invalid: duplicate field `proof`"},
      {"--no-pv", "The prover output is invalid: missing field `public_values`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto out = prove(native({c.fault}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), AppError::Kind::Prover);
    // rfind with position 0 tests for a prefix; the reader's wording after that point is left
    // open.
    EXPECT_EQ(out.error().text().rfind(c.start, 0), 0u) << out.error().text();
  }
}

TEST_F(ProcessProverTest, AcceptsExtraKeysAndMissingOptionalOnes) {
  auto extra = prove(native({"--extra"}));
  ASSERT_TRUE(extra) << extra.error().display();
  EXPECT_EQ(extra->public_values, mock_proof(input_).public_values);
  // The optional keys are absent here, so the defaults come back: empty strings and 0.
  auto minimal = prove(native({"--minimal"}));
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(minimal->vkey, "");
  EXPECT_EQ(minimal->mode, "");
  EXPECT_EQ(minimal->prove_ms, 0u);
  // The answer is returned as read: a wrong public value is the caller's to find.
  auto wrong = prove(native({"--wrong-pv"}));
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->public_values, mock_proof(input_).public_values);
}

TEST_F(ProcessProverTest, AShardThatDoesNotMatchIsNamed) {
  input_.slots[1].root[0] ^= 1;
  auto out = prove(native());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find(input_.slots[1].shard_path.string()), std::string::npos) << out.error().text();
  // The first root is restored before the other slot is spoilt, so only one shard is wrong in each
  // run and the message must name that one.
  input_.slots[1].root[0] ^= 1;
  input_.slots[0].leaf_count += 1;
  out = prove(native());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find(input_.slots[0].shard_path.string()), std::string::npos) << out.error().text();
}

// With no prefix the missing file is itself the program to start, so the error comes from the
// launch and not from an exit status. The text carries the system's message for error 2.
TEST_F(ProcessProverTest, AMissingProgramCannotBeRun) {
  ProcessProverOptions o;
  o.binary = (dir_.path() / "no-such-prover").string();
  auto out = run_task(ProcessProver(o, work_).prove(input_));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::Prover);
  EXPECT_EQ(out.error().text(), "Could not run the prover: No such file or directory (os error 2).");
}

// A regular file stands where a parent folder is needed, so create_directories fails and the run
// ends before anything is written or started.
TEST_F(ProcessProverTest, AWorkFolderThatCannotBeMadeIsAFileError) {
  std::ofstream(dir_.path() / "file") << "x";
  ProcessProverOptions o;
  o.binary = kFake;
  auto out = run_task(ProcessProver(o, dir_.path() / "file" / "prover").prove(input_));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::Io);
}

// A stand-in for wsl.exe: checks "-d <distro> --", records its arguments and
// runs the rest.
fs::path write_launcher(const fs::path& dir, const fs::path& record) {
  const fs::path path = dir / "wsl.exe";
  // The script writes its arguments one to a line, exits with 9 unless the first three are as
  // expected, then drops those three and replaces itself with the remaining command. The fake's
  // exit status is thus the one the prover sees.
  std::ofstream(path) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" << record.string() << "'\n"
                         "[ \"$1\" = -d ] && [ \"$2\" = Test-Distro ] && [ \"$3\" = -- ] || exit 9\n"
                         "shift 3\n"
                         "exec \"$@\"\n";
  // A file made by ofstream has no execute permission, and without it the launcher could not be
  // started.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Paths that already use forward slashes pass through to_wsl_path unchanged, so on Linux the fake
// can open the same files that prove() wrote and will read.
TEST_F(ProcessProverTest, RunsThroughTheWslLauncher) {
  const fs::path record = dir_.path() / "launcher-args";
  ProcessProverOptions o;
  o.wsl = true;
  o.wsl_distro = "Test-Distro";
  o.binary = kFake;
  o.wsl_launcher = write_launcher(dir_.path(), record).string();
  auto out = run_task(ProcessProver(o, work_).prove(input_));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->public_values, mock_proof(input_).public_values);
  EXPECT_EQ(slurp(record), "-d\nTest-Distro\n--\n" + kFake + "\nprove\n--input\n" + to_wsl_path(in_file()) +
                               "\n--output\n" + to_wsl_path(out_file()) + "\n--mode\ngroth16\n");
}

// The cause is the same as for a missing native program, but with `wsl` set it must become a Rule
// error with its own code, so that callers can tell the two apart.
TEST_F(ProcessProverTest, AMissingWslLauncherNeedsWsl) {
  ProcessProverOptions o;
  o.wsl = true;
  o.binary = kFake;
  o.wsl_launcher = (dir_.path() / "wsl.exe").string();
  auto out = run_task(ProcessProver(o, work_).prove(input_));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::Rule);
  EXPECT_EQ(out.error().code(), ErrorCode::WslRequired);
  EXPECT_EQ(out.error().text(), "Could not run WSL: No such file or directory (os error 2).");
}

TEST(ProverBuild, PicksTheImplementationByMode) {
  // Default settings are enough to get the mock. The command lines below are only compared, so
  // none of the named programs has to exist.
  ProverSettings mock;
  auto built_mock = build(mock, "/w");
  EXPECT_NE(dynamic_cast<MockProver*>(built_mock.get()), nullptr);

  ProverSettings native;
  native.kind = ProverKind::Native;
  native.binary = "/opt/prover";
  native.prefix = {"nice"};
  auto built = build(native, "/w");
  auto* process = dynamic_cast<ProcessProver*>(built.get());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->work_dir(), fs::path("/w"));
  EXPECT_EQ(process->command_line("IN", "OUT"),
            (std::vector<std::string>{"nice", "/opt/prover", "prove", "--input", "IN", "--output", "OUT", "--mode",
                                      "groth16"}));

  // Copied from the native settings, so the binary and prefix are the same and the expected words
  // differ only by the four launcher words in front.
  ProverSettings wsl = native;
  wsl.kind = ProverKind::Wsl;
  wsl.wsl_distro = "Ubuntu-24.04";
  auto built_wsl = build(wsl, "/w");
  auto* through_wsl = dynamic_cast<ProcessProver*>(built_wsl.get());
  ASSERT_NE(through_wsl, nullptr);
  EXPECT_EQ(through_wsl->command_line("IN", "OUT"),
            (std::vector<std::string>{"wsl.exe", "-d", "Ubuntu-24.04", "--", "nice", "/opt/prover", "prove", "--input",
                                      "IN", "--output", "OUT", "--mode", "groth16"}));
}

TEST(MockProverTest, AnswersThePublicValuesOfTheDataset) {
  ProveInput empty{{}, seed_of(9)};
  auto out = run_task(MockProver().prove(empty));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mode, "mock");
  EXPECT_EQ(out->vkey, "");
  EXPECT_EQ(out->prove_ms, 0u);
  // Both lengths count the leading "0x": 192 digits are 96 bytes of public values, and 64 digits
  // are the 32 bytes of a Keccak-256 hash.
  EXPECT_EQ(out->public_values.size(), 2u + 192u);
  EXPECT_EQ(out->proof.size(), 2u + 64u);
  // The last word of the public values is 16.
  EXPECT_EQ(out->public_values.substr(out->public_values.size() - 4), "0010");

  // The core's record of the seed and the dataset commitment, in slot order.
  ProveInput two{{ProveSlot{"/a", seed_of(1), 5}, ProveSlot{"/b", seed_of(2), 1}}, seed_of(3)};
  const std::vector<core::ShardCommit> commits = {{seed_of(1), 5}, {seed_of(2), 1}};
  const core::PublicValues pv = core::public_values(seed_of(3), core::dataset_commitment(commits));
  auto answer = run_task(MockProver().prove(two));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->public_values, chain::to_hex(pv));
  EXPECT_EQ(answer->proof, chain::to_hex(core::keccak256(pv)));
  // The same two shards in the other order must give different public values, so order is part of
  // what is proved.
  std::swap(two.slots[0], two.slots[1]);
  EXPECT_NE(run_task(MockProver().prove(two))->public_values, answer->public_values);
}

bool process_gone(pid_t pid) {
  // A zombie keeps its /proc entry until it is reaped.
  return !fs::exists("/proc/" + std::to_string(pid));
}

// The fake sleeps for a second while the timer fires after 200 milliseconds, so the wait is
// dropped in mid-run. The program must still write its answer, and its process entry must then
// disappear.
TEST_F(ProcessProverTest, AnAbandonedProofLeavesTheProgramRunningAndReapsIt) {
  const fs::path pid_file = dir_.path() / "pid";
  const ProcessProver p = native({"--pid-file", pid_file.string(), "--sleep", "1"});
  // The lambda captures nothing and takes its data as parameters, since those live in the
  // coroutine's frame while captures would live in the closure. The prover is held by reference
  // and outlives the task because run_task waits for it.
  auto race = [](const ProcessProver& prover, ProveInput input) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
    // The operator cancels the loser once one side finishes; index 1 means the timer won.
    auto winner = co_await (prover.prove(std::move(input)) || timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run_task(race(p, input_)));
  // The program finishes its proof after the wait was dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t pid = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the pid file has content this yields 0 and the loop goes on. The three conditions are
    // awaited together because the answer appears before the process is reaped; the deadline stops
    // a stuck run from hanging the test.
    pid = static_cast<pid_t>(std::atoi(slurp(pid_file).c_str()));
    if (pid > 0 && fs::exists(out_file()) && process_gone(pid)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(pid, 0);
  // Both files remain because the dropped coroutine never reached the step that removes them.
  EXPECT_TRUE(fs::exists(out_file()));
  EXPECT_TRUE(fs::exists(in_file()));
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace velnar::node::prover
