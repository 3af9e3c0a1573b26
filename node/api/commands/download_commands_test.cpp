// The download commands over a real download service, hosts on 127.0.0.1 and
// a recording event sink: the answer before any work, the one event of a job
// in both shapes, the follow-ups after a success, and download_wait.
#include "node/api/commands/download_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "node/api/commands/parse.hpp"
#include "node/api/events/testing/recording_sink.hpp"
#include "node/features/download/testing/download_fixture.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::commands {
namespace {

using download::testing::read_file;
using events::testing::RecordingSink;
using Fault = transport::testing::MemoryShardServer::Fault;

// The upper bound is 2^64 - 1: 18446744073709551615 passes, and one more is refused instead of
// wrapping to 0. White space is dropped around the number but not inside it, and one leading plus
// sign is accepted while a minus or a second plus is not.
TEST(ParseU64, DecimalWithinRangeAroundWhiteSpace) {
  const struct {
    const char* text;
    // nullopt marks a text that must be refused.
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"42", 42},  {" 42 ", 42}, {"\t+7\n", 7}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::uint64_t> r = parse_u64(c.text, "order_id");
    if (c.value) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      EXPECT_EQ(r.error().text(), "Invalid order_id.");
    }
  }
}

// Runs the commands against the base fixture's hosts and records the two things a job does outside
// its answer: events go to sink_, follow-ups to followups_.
class DownloadCommands : public download::testing::DownloadFixture {
 protected:
  DownloadDeps deps() {
    // The data folder is the fixture's temporary one, so a download without dest_dir lands in its
    // "downloads" folder.
    DownloadDeps d{service(), dir_.path(), {}};
    d.followup = [this](std::uint64_t order, std::uint32_t slot) -> Task<void> {
      // Recorded with whether the job's event was already out.
      std::lock_guard lock(mutex_);
      followups_.push_back({order, slot, !sink_->events().empty()});
      co_return;
    };
    return d;
  }
  // Without `d` the default deps are used; a test passes its own to swap the download service.
  Result<nlohmann::json> file(nlohmann::json arg, std::optional<DownloadDeps> d = std::nullopt) {
    return run(download_file(d ? *d : deps(), sink_, std::move(arg)));
  }
  Result<nlohmann::json> wait(nlohmann::json arg) { return run(download_wait(deps(), std::move(arg))); }

  struct Followup {
    std::uint64_t order;
    std::uint32_t slot;
    bool after_event;
  };
  // Returns a copy taken under the lock, because a test polls the list while follow-ups may still
  // be appending to it.
  std::vector<Followup> followups() {
    std::lock_guard lock(mutex_);
    return followups_;
  }

  // Shared ownership, since a spawned job still holds the sink after its command has answered.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::mutex mutex_;
  std::vector<Followup> followups_;
};

TEST_F(DownloadCommands, DownloadFileAnswersAtOnceAndReportsOnceAtTheEnd) {
  start_hosts(6);
  prepare(200'000, 2);
  place(42, round_robin());
  // A null dest_dir counts as absent, so the default folder is used. The spaces around 42 are
  // there to tell the echoed text from the parsed number.
  Result<nlohmann::json> answer = file({{"order_id", " 42 "}, {"dest_dir", nullptr}});
  ASSERT_OK(answer);
  EXPECT_TRUE(sink_->events().empty());  // nothing has been fetched yet
  const std::string id = (*answer)["job_id"].get<std::string>();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*answer)["order_id"], " 42 ");

  const auto events = sink_->wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "node://download-progress");
  const nlohmann::json& p = events[0].payload;
  const std::filesystem::path saved = dir_.path() / "downloads" / "report.pdf";
  EXPECT_EQ(p["job_id"], id);
  // The event prints the parsed number, so the spaces that the answer kept are gone here.
  EXPECT_EQ(p["order_id"], "42");
  EXPECT_EQ(p["done"], true);
  EXPECT_EQ(p["saved_to"], saved.string());
  EXPECT_EQ(p["shards_needed"], 2);
  EXPECT_EQ(p["shards_received"], 2);
  EXPECT_FALSE(p.contains("error"));
  // Two shards are needed, so at least two hosts are listed; how many of the six appear beyond
  // that is left open.
  ASSERT_GE(p["providers"].size(), 2u);
  EXPECT_EQ(p["providers"][0]["state"], "delivered");
  EXPECT_TRUE(read_file(saved) == plain_);
  // The job succeeded with no failed slot, so there was nothing to follow up.
  EXPECT_TRUE(followups().empty());
}

TEST_F(DownloadCommands, AJobThatFailsSendsItsErrorAndStartsNoFollowUp) {
  start_hosts(3);
  // An order the index does not know, and one whose every host refuses.
  prepare(20'000, 1);
  // Only order 8 is placed; 77 stays unknown to the index.
  place(8, round_robin());
  for (std::uint32_t s = 0; s < 3; ++s) {
    hosts_[s].server->set_fault(8, s, Fault::Refuse);
  }
  // Both commands answer without error, as the order is looked up only inside the job.
  ASSERT_OK(file({{"order_id", "77"}}));
  // The record may also come as an array, read by position: order_id first, then dest_dir.
  ASSERT_OK(file(nlohmann::json::array({"8", (dir_.path() / "x").string()})));
  const auto events = sink_->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  // The two jobs overlap and may end in either order, so their errors are compared as a set.
  std::set<std::string> errors;
  for (const auto& e : events) {
    const nlohmann::json& p = e.payload;
    EXPECT_EQ(p["done"], true);
    EXPECT_TRUE(p["saved_to"].is_null());
    EXPECT_EQ(p["shards_received"], 0);
    // A failed job has no result to take figures from, so this is 0 even for order 8, which needs
    // one shard.
    EXPECT_EQ(p["shards_needed"], 0);
    EXPECT_EQ(p["providers"], nlohmann::json::array());
    errors.insert(p["error"].get<std::string>());
  }
  EXPECT_EQ(errors, (std::set<std::string>{"Order not found.", "Could not get enough valid shards to rebuild the file."}));
  EXPECT_TRUE(followups().empty());
}

TEST_F(DownloadCommands, ALockedKeyIsReportedInTheEvent) {
  start_hosts(3);
  prepare(20'000, 1);
  place(4, round_robin());
  // A second key store over the same database, folder and wallet, which has not been given the
  // password.
  auto locked_keys = keys::build(*pool_, dir_.path(), wallet_);  // a node after a restart
  DownloadDeps d = deps();
  d.downloads = download::build(sync_, locked_keys, receipts_, client_, wallet_);
  // The command still succeeds, because the key is needed only once the job runs.
  ASSERT_OK(file({{"order_id", "4"}}, d));
  const auto events = sink_->wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["error"], "The encryption key is locked. Enter your password to unlock it.");
}

TEST_F(DownloadCommands, EachFailedHostGetsOneFollowUpAfterTheEvent) {
  start_hosts(3);
  // One shard is enough to rebuild the file, so the job can succeed with two of its three hosts
  // failing.
  prepare(30'000, 1);
  place(5, round_robin());
  hosts_[0].server->set_fault(5, 0, Fault::Refuse);
  hosts_[1].server->set_fault(5, 1, Fault::WrongProof);
  // The good shard comes last, so that slot 1's answer is always checked
  // (and not cancelled) before the file has the one shard it needs.
  hosts_[2].server->set_fault(5, 2, Fault::Slow, std::chrono::milliseconds(300));
  ASSERT_OK(file({{"order_id", "5"}, {"dest_dir", (dir_.path() / "out").string()}}));
  const auto events = sink_->wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].payload.contains("error"));
  // Follow-ups are detached tasks started after the event, so the event's arrival does not mean
  // they have run. The loop polls for up to 100 x 20 ms, about two seconds, and stops early once
  // both are recorded.
  for (int i = 0; i < 100 && followups().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::set<std::uint32_t> slots;
  for (const Followup& f : followups()) {
    EXPECT_EQ(f.order, 5u);
    // Set by the recording lambda, this shows that the job emitted its event before it started the
    // follow-up.
    EXPECT_TRUE(f.after_event);
    slots.insert(f.slot);
  }
  EXPECT_EQ(slots, (std::set<std::uint32_t>{0, 1}));
  std::set<std::string> states;
  for (const auto& p : events[0].payload["providers"]) {
    states.insert(p["state"].get<std::string>());
  }
  // The refusing host is shown as "timeout" and the wrong proof as "mismatch", while the slow host
  // still counts as delivered.
  EXPECT_EQ(states, (std::set<std::string>{"delivered", "mismatch", "timeout"}));
}

// Jobs are not merged by order id: each call gets its own job id and its own event.
TEST_F(DownloadCommands, TwoCallsForOneOrderAreTwoJobs) {
  start_hosts(3);
  prepare(30'000, 1);
  place(6, round_robin());
  Result<nlohmann::json> a = file({{"order_id", "6"}});
  Result<nlohmann::json> b = file({{"order_id", "6"}});
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE((*a)["job_id"], (*b)["job_id"]);
  const auto events = sink_->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  // Either job may finish first, so the ids are matched as a set against the two answers.
  std::set<std::string> ids{events[0].payload["job_id"].get<std::string>(),
                            events[1].payload["job_id"].get<std::string>()};
  EXPECT_EQ(ids, (std::set<std::string>{(*a)["job_id"].get<std::string>(), (*b)["job_id"].get<std::string>()}));
  // Both jobs save into the same default folder, and report.pdf must still hold the complete
  // content afterwards.
  EXPECT_TRUE(read_file(dir_.path() / "downloads" / "report.pdf") == plain_);
}

TEST_F(DownloadCommands, RequestsThatCannotBeRead) {
  const struct {
    nlohmann::json arg;
    // Chooses the command: true for download_wait, which requires dest_dir, false for
    // download_file, which does not.
    bool wait;
    std::string message;
  } cases[] = {
      {nullptr, false, "Invalid request: invalid type: null, expected struct R."},
      {{{"dest_dir", "/tmp"}}, false, "Invalid request: missing field `order_id`."},
      {{{"order_id", 7}}, false, "Invalid request: invalid type: integer `7`, expected a string."},
      {{{"order_id", "seven"}}, false, "Invalid order_id."},
      {{{"order_id", "7"}}, true, "Invalid request: missing field `dest_dir`."},
      {{{"order_id", "7"}, {"dest_dir", "/tmp"}, {"public", "yes"}}, true,
       "Invalid request: invalid type: string \"yes\", expected a boolean."},
      {{{"order_id", "-7"}, {"dest_dir", "/tmp"}}, true, "Invalid order_id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.dump());
    Result<nlohmann::json> r = c.wait ? wait(c.arg) : file(c.arg);
    EXPECT_ERR(r, AppError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Each request was refused before a job was spawned, so there is no event to send.
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(DownloadCommands, DownloadWaitAnswersTheResultAndEmitsNothing) {
  start_hosts(3);
  prepare(40'000, 1, "notes");
  place(9, round_robin());
  const std::filesystem::path out = dir_.path() / "wait";
  // Asked for as public before the owner has published the key, so it is refused even though the
  // order exists.
  Result<nlohmann::json> refused = wait({{"order_id", "9"}, {"dest_dir", out.string()}, {"public", true}});
  EXPECT_ERR(refused, ErrorCode::Unauthorized);
  EXPECT_EQ(refused.error().text(), "The owner has not made this file public.");

  Result<nlohmann::json> own = wait({{"order_id", "9"}, {"dest_dir", out.string()}});
  ASSERT_OK(own);
  // The owner's download is saved under the file's real name, "notes".
  EXPECT_EQ((*own)["path"], (out / "notes").string());
  // A number here, whereas the job's event carries the order id as text.
  EXPECT_EQ((*own)["order_id"], 9);
  EXPECT_EQ((*own)["bytes"], plain_.size());
  // The own download accounts for this one receipt; the refused public attempt added none.
  EXPECT_EQ(receipts_seen(), 1u);

  // Records the file key in hex for order 9, after which the same public request succeeds.
  ASSERT_OK(run(sync_->record_public(9, chain::to_hex(prepared_.file_key))));
  Result<nlohmann::json> pub = wait({{"order_id", "9"}, {"dest_dir", out.string()}, {"public", true}});
  ASSERT_OK(pub);
  // A public download is named after the order id instead of the original name, so it sits beside
  // "notes" in the same folder.
  EXPECT_EQ((*pub)["path"], (out / "velnar-9.bin").string());
  EXPECT_TRUE(read_file(out / "velnar-9.bin") == plain_);
  EXPECT_EQ(receipts_seen(), 1u);  // a public download signs nothing
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(followups().empty());
}

TEST(OpenDownloadFolder, OpensOnlyTheDownloadsFolderOfASavedFile) {
  db::testing::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path downloads = data / "downloads";
  std::filesystem::create_directories(downloads / "inner");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  // A link inside the downloads folder that leads out of it: downloads/away/x.bin resolves to
  // elsewhere/x.bin, whose parent is another folder.
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", downloads / "away");
  // The opener receives the resolved folder, so the expected value is resolved too, in case the
  // temporary directory is itself reached through a link.
  const std::string folder = std::filesystem::canonical(downloads).string();
  const struct {
    std::string path;
    // True when the folder must be opened. None of the report files is created, so these cases
    // also show that the file need not exist.
    bool shown;
  } cases[] = {
      {(downloads / "report (2).pdf").string(), true},
      {(downloads / "inner" / ".." / "report.pdf").string(), true},
      {(downloads / "inner" / "report.pdf").string(), false},
      {(downloads / "away" / "x.bin").string(), false},
      {(downloads / ".." / "config.json").string(), false},
      {downloads.string(), false},
      {"downloads/report.pdf", false},
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> opened;
    // Records each folder it is asked to open, so a refused path can be shown to have opened
    // nothing.
    const FolderOpener opener = [&opened](const std::string& f) -> Result<void> {
      opened.push_back(f);
      return {};
    };
    Result<nlohmann::json> r = open_download_folder(data, nlohmann::json{{"path", c.path}}, opener);
    if (c.shown) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(opened, std::vector<std::string>{folder});
    } else {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      EXPECT_EQ(r.error().text(), kNotADownload);
      EXPECT_TRUE(opened.empty());
    }
  }
  // The missing `path` field is refused before the opener is used, so a null one does no harm
  // here.
  EXPECT_ERR(open_download_folder(data, nlohmann::json{{"where", "x"}}, nullptr), AppError::Kind::Invalid);
  // Accepts the call but reports a failure, to check that a valid path with a failing opener gives
  // a storage error and not an invalid request.
  const FolderOpener failing = [](const std::string&) -> Result<void> { return AppError::storage("no file manager"); };
  Result<nlohmann::json> failed =
      open_download_folder(data, nlohmann::json{{"path", (downloads / "a.bin").string()}}, failing);
  EXPECT_ERR(failed, AppError::Kind::Storage);
}

}  // namespace
}  // namespace velnar::node::api::commands
