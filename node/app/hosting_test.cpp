/*
 * Builds the real hosting bundle over a temporary database and folder and checks how its parts are
 * wired. One test follows the prover settings into the prover that comes out, for each mode. The
 * other stores shards through a separate storage service and reads them back through the bundle's
 * proof service, which shows that both work on the same data.
 */
#include "node/app/hosting.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "node/features/proofs/service.hpp"
#include "node/features/storage/testing/storage_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/prover/mock_prover.hpp"
#include "node/shared/integrations/prover/process_prover.hpp"

namespace velnar::node::app {
namespace {

// Joins the storage fixture's pool, clock and folder with an io_context that supplies the executor
// for the chain transport.
class HostBundleTest : public ::testing::Test, protected storage::testing::StorageFixture {
 protected:
  // A context over the fixture's database and storage folder; its chain
  // client points at a port where nothing listens (the build reads no chain).
  HostContext context(config::ProverConfig prover) {
    config::ChainConfig settings;
    settings.rpc_url = "http://127.0.0.1:1";
    settings.chain_id = 31337;
    auto transport = chain::http_transport(settings.rpc_url, io_.get_executor());
    EXPECT_OK(transport);
    // The clock pointer shares ownership of nothing: it is made from an empty shared_ptr and only
    // points at the fixture's clock, which must therefore outlive the bundle.
    HostContext c{pool(), std::shared_ptr<const clock::Clock>(std::shared_ptr<void>(), &clock()),
                  chain::Chain::over(settings, *transport), config::ProviderConfig{root(), 1 << 20},
                  std::move(prover), root().parent_path() / "prover"};
    return c;
  }
  // Returns null after a failed build, so each test asserts the handle before using it.
  std::shared_ptr<HostServices> build(config::ProverConfig prover) {
    auto built = run(host_builder()(context(std::move(prover))));
    EXPECT_OK(built);
    return built ? *built : nullptr;
  }
  boost::asio::io_context io_;
};

TEST_F(HostBundleTest, TheProverFollowsTheConfiguredMode) {
  {
    SCOPED_TRACE("mock");
    // A default ProverConfig is expected to select the mock prover.
    auto host = build(config::ProverConfig{});
    ASSERT_TRUE(host);
    EXPECT_NE(dynamic_cast<const prover::MockProver*>(host->prover().get()), nullptr);
  }
  struct Row {
    const char* name;
    config::ProverMode mode;
    bool wsl;
  };
  // Both rows expect a ProcessProver and differ in the wsl flag alone; the distro name is carried
  // over in native mode too.
  for (const Row& row : {Row{"native", config::ProverMode::Native, false}, Row{"wsl", config::ProverMode::Wsl, true}}) {
    SCOPED_TRACE(row.name);
    config::ProverConfig settings;
    settings.mode = row.mode;
    settings.binary = "/opt/velnar/prove-it";
    settings.wsl_distro = "Debian";
    settings.prefix = {"nice", "-n10"};
    auto host = build(settings);
    ASSERT_TRUE(host);
    const auto* process = dynamic_cast<const prover::ProcessProver*>(host->prover().get());
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->options().binary, "/opt/velnar/prove-it");
    EXPECT_EQ(process->options().prefix, (std::vector<std::string>{"nice", "-n10"}));
    EXPECT_EQ(process->options().wsl, row.wsl);
    EXPECT_EQ(process->options().wsl_distro, "Debian");
    EXPECT_EQ(process->work_dir(), root().parent_path() / "prover");
    // Building creates nothing in the prover folder.
    EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "prover"));
  }
}

TEST_F(HostBundleTest, TheProofServiceSeesTheBundlesStorageAndProver) {
  auto host = build(config::ProverConfig{});
  ASSERT_TRUE(host);
  const proofs::ProofService* proofs = host->proofs();
  ASSERT_NE(proofs, nullptr);
  // Compares addresses: the proof service must hold the bundle's own prover, not an equal second
  // one.
  EXPECT_EQ(proofs->prover().get(), host->prover().get());

  // Shards stored through another service over the same folder and database.
  auto other = service();
  const storage::StoredShard first = store(*other, 7, 2, storage::testing::random_bytes(64, 1));
  // Moves time on between the two stores so that they differ in age; the later one, order 8, is
  // expected first in the list below.
  clock().set(clock().now() + 5);
  ASSERT_OK(run(other->mark_matched(7, 2, "0x01", 4)));
  store(*other, 8, 0, storage::testing::random_bytes(96, 2));
  ASSERT_OK(run(other->reject(8, 0, "Fingerprint mismatch.")));

  auto listed = run(proofs->storage()->list());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Size 64 comes from the stored bytes and first period 4 from mark_matched. Price, duration,
  // step and the other terms are not passed in this test, so they are the values the fixture's
  // store helper uses.
  const proofs::HostedShard& matched = (*listed)[1];
  EXPECT_EQ(matched.order_id, 7u);
  EXPECT_EQ(matched.slot, 2u);
  EXPECT_EQ(matched.owner, first.owner);
  EXPECT_EQ(matched.size, 64u);
  EXPECT_EQ(matched.state, "matched");
  EXPECT_EQ(matched.price, 5u);
  EXPECT_EQ(matched.duration, 30u);
  EXPECT_EQ(matched.step, 3u);
  EXPECT_EQ(matched.checks, 10u);
  EXPECT_EQ(matched.per_check, 7u);
  EXPECT_EQ(matched.collateral, 9u);
  EXPECT_EQ(matched.first_period, std::optional<std::uint64_t>(4));
  EXPECT_EQ(matched.error, std::nullopt);
  const proofs::HostedShard& rejected = (*listed)[0];
  EXPECT_EQ(rejected.order_id, 8u);
  EXPECT_EQ(rejected.state, "rejected");
  // The reason given to reject() must come back word for word, while the matched shard above
  // carries no error.
  EXPECT_EQ(rejected.error, std::optional<std::string>("Fingerprint mismatch."));

  // No speed receipts are kept yet.
  auto receipt = run(proofs->offers()->best_receipt(first.owner, 4, 3));
  ASSERT_OK(receipt);
  EXPECT_FALSE(receipt->has_value());
}

}  // namespace
}  // namespace velnar::node::app
