/*
 * Checks how config.json comes into being and how it is read afterwards, each test working below
 * its own temporary folder. The pattern is to edit a copy of the devnet record, pass it to
 * load_config as text, and inspect the returned configuration, the file on disk, or both. Whether
 * the file already exists decides which path load_config takes, so the tests choose their folders
 * with care. The last test calls relays_url directly.
 */
#include "desktop/boot/config.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ipc/testing/test_files.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::desktop::boot {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using desktop::testing::read_file;

class FirstRunTest : public ::testing::Test {
 protected:
  // Only builds the path. Nothing is created there, so load_config is responsible for the missing
  // folders.
  fs::path data(const std::string& name = "data") { return dir_ / name; }

  json devnet_record() { return json::parse(read_file(fs::path(VELNAR_SOURCE_DIR) / "deployments/devnet.json")); }

  // dir_ copies its path from temp_, so temp_ has to be declared first.
  desktop::testing::TempDir temp_{"velnar-first-run"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FirstRunTest, TheDevnetRecordWritesTheGoldenFileOnceAndReloadsEqual) {
  // The capture spans both loads below, so the single info line expected at the end shows that the
  // second load wrote nothing.
  node::telemetry::LogCapture capture;
  // Two folder levels are missing here, which checks that the whole path gets created.
  auto first = load_config(data("a/b"), devnet_record().dump());
  ASSERT_TRUE(first) << first.error();
  const std::string written = read_file(data("a/b") / "config.json");
  auto doc = json::parse(written);
  // json objects compare without regard to the order in which keys were written; the prefix check
  // on the raw text further down covers that order.
  EXPECT_EQ(doc["chain"], (json{{"rpc_url", "http://127.0.0.1:8547"},
                                {"chain_id", 412346},
                                {"market", "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0"},
                                {"zodi", "0x5fbdb2315678afecb367f032d93f642f64180aa3"},
                                {"rwa", nullptr},
                                {"start_block", 3},
                                {"poll_ms", 1000}}));
  EXPECT_EQ(doc["roles"], (json{{"renter", true}, {"provider", false}}));
  EXPECT_EQ(doc["network"]["relays_url"], "http://127.0.0.1:8548/relays.json");
  EXPECT_EQ(doc["prover"]["mode"], "mock");
  // load_config does not put control_port or provider into its document. These values are added
  // when the node saves its configuration.
  EXPECT_EQ(doc["control_port"], 0);
  EXPECT_TRUE(doc["provider"].is_null());
  // Pretty JSON, keys as the node writes them.
  EXPECT_EQ(written.rfind("{\n  \"chain\": {\n    \"rpc_url\": \"http://127.0.0.1:8547\",", 0), 0u) << written;
  EXPECT_EQ(first->data_dir, data("a/b"));

  auto second = load_config(data("a/b"), devnet_record().dump());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Comparing the raw text also catches a rewrite that would keep the same values but change the
  // layout.
  EXPECT_EQ(read_file(data("a/b") / "config.json"), written);
  auto infos = capture.events(node::telemetry::Level::Info, kBootTarget);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "đã tạo config.json từ deployment nhúng");
  EXPECT_EQ(infos[0].field("dir"), data("a/b").string());
}

TEST_F(FirstRunTest, MissingFieldsTakeTheirDefaultsAndTheVerifierKindIsExact) {
  // `edit` changes the record before the load; `check` receives the document read back from
  // config.json.
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"no chain_id", [](json& r) { r.erase("chain_id"); },
       [](const json& c) {
         EXPECT_EQ(c["chain"]["chain_id"], 412346);
         EXPECT_EQ(c["chain"]["poll_ms"], 1000);
       }},
      {"public test network", [](json& r) { r["chain_id"] = 421614; },
       [](const json& c) { EXPECT_EQ(c["chain"]["poll_ms"], 4000); }},
      {"no rpc_url", [](json& r) { r.erase("rpc_url"); },
       [](const json& c) { EXPECT_EQ(c["chain"]["rpc_url"], "http://localhost:8547"); }},
      {"rwa", [](json& r) { r["rwa"] = "0x00000000000000000000000000000000000000aa"; },
       [](const json& c) { EXPECT_EQ(c["chain"]["rwa"], "0x00000000000000000000000000000000000000aa"); }},
      {"no start_block", [](json& r) { r.erase("start_block"); },
       [](const json& c) { EXPECT_EQ(c["chain"]["start_block"], 0); }},
      {"Mock ", [](json& r) { r["verifier_kind"] = "Mock "; },
       [](const json& c) { EXPECT_EQ(c["prover"]["mode"], "native"); }},
      {"sp1", [](json& r) { r["verifier_kind"] = "sp1-groth16-v6.1.0"; },
       [](const json& c) { EXPECT_EQ(c["prover"]["mode"], "native"); }},
      {"no verifier_kind", [](json& r) { r.erase("verifier_kind"); },
       [](const json& c) { EXPECT_EQ(c["prover"]["mode"], "native"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = devnet_record();
    c.edit(record);
    // Each case has a folder named after it and so is a first run. In a shared folder the second
    // case would find the file of the first and ignore its own record.
    auto loaded = load_config(data(c.name), record.dump());
    ASSERT_TRUE(loaded) << loaded.error();
    c.check(json::parse(read_file(data(c.name) / "config.json")));
  }
}

TEST_F(FirstRunTest, ABadRecordFailsBeforeAnythingIsWritten) {
  const std::string no_contracts =
      "This build has no contract deployment (deployments/*.json was missing at build time). Rebuild the app after "
      "deploying the contracts, or write " +
      (data() / "config.json").string() + " by hand (same format as `velnar init`).";
  const std::string no_relays =
      "This build has no relay list (relays_url was missing from deployments/*.json at build time). Rebuild the app "
      "with a deployment that has relays_url.";
  // All these cases share one folder. That works because none may leave a config.json, which the
  // next case would otherwise load in place of its record.
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string text;  // empty: only checks that it fails
  };
  // A market of 5 is treated like a missing one, since only text is accepted. The address "0x12"
  // is text, so it gets past that check and is refused by the node's config parser.
  const std::vector<Case> cases = {
      {"no market", [](json& r) { r.erase("market"); }, no_contracts},
      {"market not text", [](json& r) { r["market"] = 5; }, no_contracts},
      {"no zodi", [](json& r) { r.erase("zodi"); }, no_contracts},
      {"no relays_url", [](json& r) { r.erase("relays_url"); }, no_relays},
      {"bare relays_url", [](json& r) { r["relays_url"] = "relays.json"; },
       "This build's relay list URL (relays_url) is not a URL yet: \"relays.json\". Rebuild the app with a "
       "deployment whose relays_url points to the Velnar relay server."},
      {"bad address", [](json& r) { r["market"] = "0x12"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = devnet_record();
    c.edit(record);
    auto loaded = load_config(data(), record.dump());
    ASSERT_FALSE(loaded);
    if (!c.text.empty()) {
      EXPECT_EQ(loaded.error(), c.text);
    } else {
      EXPECT_EQ(loaded.error().rfind("embedded deployment is invalid: ", 0), 0u) << loaded.error();
    }
    EXPECT_FALSE(fs::exists(data() / "config.json"));
  }
  // A record that is not JSON fails while being parsed, before any field is looked at.
  EXPECT_FALSE(load_config(data(), "{not json"));
}

TEST_F(FirstRunTest, AnExistingFileIsUsedAsItIsAndARelayUrlIsFilledInMemoryOnly) {
  ASSERT_TRUE(load_config(data(), devnet_record().dump()));
  // Without relays_url: the record's URL for this run, the file unchanged.
  auto doc = json::parse(read_file(data() / "config.json"));
  // The key is removed from a file that load_config wrote itself, so everything else in it stays
  // valid.
  doc["network"].erase("relays_url");
  { std::ofstream(data() / "config.json") << doc.dump(2); }
  // Read after the stream has been closed, so this is the complete file to compare with later.
  const std::string before = read_file(data() / "config.json");
  auto loaded = load_config(data(), devnet_record().dump());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->network.relays_url, "http://127.0.0.1:8548/relays.json");
  EXPECT_EQ(read_file(data() / "config.json"), before);
  json no_relays = devnet_record();
  no_relays.erase("relays_url");
  // The file still lacks the URL because the previous load did not save it. With the record
  // lacking it too, there is no source left and the load fails.
  EXPECT_FALSE(load_config(data(), no_relays.dump()));

  // With relays_url the record is not consulted at all.
  doc["network"]["relays_url"] = "https://relays.example.org/list.json";
  { std::ofstream(data() / "config.json") << doc.dump(2); }
  // This text would fail as a record, so success proves that the record was not parsed.
  auto own = load_config(data(), "not a record");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->network.relays_url, "https://relays.example.org/list.json");

  // A file that does not parse fails with the loader's sentence.
  { std::ofstream(data() / "config.json") << "{"; }
  // The record is good here, so the failure also shows that a broken file is reported and not
  // replaced by a new one.
  auto bad = load_config(data(), devnet_record().dump());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("config: ", 0), 0u) << bad.error();
}

TEST(RelaysUrl, TakesOnlyHttpUrls) {
  // An expected equals a plain value only when it holds one, so this comparison also rules out an
  // error.
  EXPECT_EQ(relays_url(json{{"relays_url", "https://r.example/relays.json"}}), "https://r.example/relays.json");
  EXPECT_EQ(relays_url(json{{"relays_url", "http://127.0.0.1:8548/relays.json"}}),
            "http://127.0.0.1:8548/relays.json");
  EXPECT_FALSE(relays_url(json{{"relays_url", "ftp://x/y"}}));
  // A number is refused as if the field were missing, and so is an array, which has no named
  // fields.
  EXPECT_FALSE(relays_url(json{{"relays_url", 7}}));
  EXPECT_FALSE(relays_url(json::array()));
}

}  // namespace
}  // namespace velnar::desktop::boot
