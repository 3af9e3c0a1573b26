// The node's seams for the feature services that plug into its start: the
// hosting services (storage, offers, proofs, retrieval answers), the renter's
// services (orders, uploads, downloads, receipts, retrieval challenges, public
// reads, the slashing watch) and the WebRTC provider. Each is an interface plus
// a builder; a node started without a builder leaves that slot empty and says so
// at DEBUG. Implementations are shared between tasks on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/config/config.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::wallet {
class WalletService;
}
namespace velnar::node::keys {
class KeysService;
}
namespace velnar::node::chain_sync {
class ChainSyncService;
}
namespace velnar::node::transport {
class Net;
}
namespace velnar::node::prover {
class Prover;
}
namespace velnar::node::proofs {
class ProofService;
}
namespace velnar::node::orders {
class OrdersService;
}
namespace velnar::node::storage {
class StorageService;
}
namespace velnar::node::download {
class DownloadService;
}
namespace velnar::node::receipts {
class ReceiptsService;
}
namespace velnar::node::public_read {
class PublicReadService;
}
namespace velnar::node::retrieval_challenge {
class RetrievalChallengeService;
}
namespace velnar::node::slashing_watch {
class SlashingWatchService;
}

namespace velnar::node::app {

// Returns the node's public peer address (relay addresses only), none while the
// endpoint knows no relay, or a Network error.
using PublicAddrFn = std::function<Result<std::optional<std::string>>()>;

// The hosting services as the node uses them.
class HostServices {
 public:
  virtual ~HostServices() = default;
  // The offer service in its role of "velnar/1" server.
  virtual std::shared_ptr<transport::ShardServer> shard_server() const = 0;
  // Records the endpoint text later offers carry; Invalid when it is not valid JSON.
  virtual Result<void> set_endpoint(const std::string& addr_json) = 0;
  // The offer upkeep, proof and retrieval-answer loops; each ends soon after its
  // token is cancelled.
  virtual Task<void> run_offers(PublicAddrFn public_addr, runtime::CancelToken token) = 0;
  virtual Task<void> run_proofs(runtime::CancelToken token) = 0;
  virtual Task<void> run_retrieval_answer(runtime::CancelToken token) = 0;
  // The prover and the proof service, for the host API; null when this
  // bundle has none. The proof service lives as long as the bundle.
  virtual std::shared_ptr<const prover::Prover> prover() const { return nullptr; }
  virtual const proofs::ProofService* proofs() const { return nullptr; }
  // The stored-shard storage, for the host's views; null when this bundle has none.
  virtual std::shared_ptr<storage::StorageService> storage() const { return nullptr; }
};

// The hosting services bundle the node holds; cheap to copy.
struct Host {
  std::shared_ptr<HostServices> services;
};

// What building the hosting services gets from the node.
struct HostContext {
  db::Pool pool;
  std::shared_ptr<const clock::Clock> clock;
  chain::Chain chain;
  config::ProviderConfig provider;
  config::ProverConfig prover;
  std::filesystem::path prover_dir;  // data folder / "prover"
  std::uint64_t start_block = 0;
};
using HostBuilder = std::function<Task<Result<std::shared_ptr<HostServices>>>(HostContext)>;

// The renter's services as the node's start, its task set and the commands use them.
class RenterServices {
 public:
  virtual ~RenterServices() = default;
  // The orders service: quoting, uploads and the renter's orders; never null.
  virtual std::shared_ptr<orders::OrdersService> orders() const = 0;
  // The download service and the speed-receipt service it credits hosts
  // through; null when this bundle has none.
  virtual std::shared_ptr<download::DownloadService> downloads() const { return nullptr; }
  virtual std::shared_ptr<receipts::ReceiptsService> receipts() const { return nullptr; }
  // The renter's checks: publishing a file key, the retrieval challenges the
  // renter opens and the watch over hosts' missed proofs; null when this
  // bundle has none.
  virtual std::shared_ptr<public_read::PublicReadService> public_read() const { return nullptr; }
  virtual std::shared_ptr<retrieval_challenge::RetrievalChallengeService> retrieval_challenges() const {
    return nullptr;
  }
  virtual std::shared_ptr<slashing_watch::SlashingWatchService> slashing_watch() const { return nullptr; }
  // Marks the previous run's unfinished uploads interrupted; the first error ends the pass.
  virtual Task<Result<void>> interrupt_unfinished_uploads() = 0;
  virtual Task<void> run_uploads(runtime::CancelToken token) = 0;
  virtual Task<void> run_matching(std::chrono::milliseconds wait, runtime::CancelToken token) = 0;
  virtual Task<void> run_deadlines(std::chrono::milliseconds wait, runtime::CancelToken token) = 0;
  virtual Task<void> run_watch(std::chrono::milliseconds wait, runtime::CancelToken token) = 0;
};

// What building the renter's services gets from the node.
struct RenterContext {
  db::Pool pool;
  std::shared_ptr<const clock::Clock> clock;
  chain::Chain chain;
  std::filesystem::path staging_dir;  // data folder / "staging"
  std::shared_ptr<transport::Net> net;
  std::shared_ptr<wallet::WalletService> wallet;
  std::shared_ptr<keys::KeysService> keys;
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync;
};
using RenterBuilder = std::function<Result<std::shared_ptr<RenterServices>>(RenterContext)>;

// The WebRTC provider loop: serves browsers through `server`, following the relay list.
using ProviderRunner = std::function<Task<void>(transport::NodeSecretKey key,
                                                std::shared_ptr<transport::ShardServer> server,
                                                transport::RelayList relays, runtime::CancelToken token)>;

// Says at DEBUG that `service` is not part of this build, so its slot stays empty.
void slot_empty(std::string_view service);

// The builders of the slots that later features fill; each may be empty.
struct FeatureBuilders {
  HostBuilder host;
  RenterBuilder renter;
  ProviderRunner webrtc_provider;
};

}  // namespace velnar::node::app
