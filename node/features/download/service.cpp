#include "node/features/download/service.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "codec/manifest.hpp"
#include "core/merkle.hpp"
#include "core/multiproof.hpp"
#include "core/schedule.hpp"
#include "core/utf8.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/download/names.hpp"
#include "node/features/download/rebuild.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/receipts/service.hpp"
#include "node/features/upload/service.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::download {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnar_node::download";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::string_view kStagesLog = "các giai đoạn tải xuống";

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One host that can serve one slot of the order.
struct Source {
  std::optional<core::Schedule> schedule;
  std::string provider;
  std::string endpoint;
  core::Hash root{};
  std::uint64_t leaf_count = 0;
  std::uint32_t slot = 0;
};

// How one fetch ended.
struct Outcome {
  std::size_t index = 0;
  std::string result;
  std::uint64_t ms = 0;
};

// What the window collected.
struct Collected {
  std::vector<ProviderTiming> timings;
  std::vector<std::pair<std::uint32_t, std::string>> failed;
  std::vector<std::size_t> kept;  // source indices of the used shards, in arrival order
};

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v) != 1) {
    std::random_device device;
    v = (std::uint64_t{device()} << 32) ^ device();
  }
  return v;
}

std::string shard_file(std::uint32_t slot) { return std::to_string(slot) + ".shard"; }

// The slot's root and leaf count against what was written: the file's length
// in leaves and its tree built as the upload built it.
bool whole_shard_matches(const std::filesystem::path& file, const core::Hash& root, std::uint64_t leaf_count) {
  Result<std::pair<core::Bytes32, std::uint64_t>> built = upload::commit(file, nullptr);
  return built && built->second == leaf_count && built->first == root;
}

// The same check from the roots of the shard's 1 MiB units that the get
// hashed while writing; none when it gave none or the tree is lower than one
// unit, and the file must be read.
std::optional<bool> units_match(const transport::StreamedShard& got, const core::Hash& root,
                                std::uint64_t leaf_count) {
  if (got.unit_roots.empty()) {
    return std::nullopt;
  }
  const std::uint64_t leaves = core::leaf_count(got.len);
  if (core::depth(leaves) < transport::kBodyUnitHeight) {
    return std::nullopt;
  }
  if (leaves != leaf_count) {
    return false;
  }
  std::optional<core::Tree> tree = core::Tree::from_base(leaves, transport::kBodyUnitHeight, got.unit_roots);
  return tree && tree->root() == root;
}

// One fetch of the window, shared by its get and its bound. Both run on the
// window's strand, so `reported` needs no lock; `token` ends the bound when the
// get is done and gives the get up when the bound runs out or the download stops.
struct Pending {
  std::size_t index = 0;
  Clock::time_point start;
  runtime::CancelToken token;
  bool reported = false;
};

void report(Pending& p, runtime::MpscSender<Outcome>& out, std::string_view result) {
  if (p.reported) {
    return;
  }
  p.reported = true;
  out.send(Outcome{.index = p.index, .result = std::string(result), .ms = elapsed_ms(p.start)});
}

// The get and the checks of the shard; reports its outcome unless the bound did first.
// The bytes a data shard's get has written are told to `board`, which may
// decrypt them before the shard is checked.
Task<void> get_job(std::shared_ptr<ShardFetcher> net, Source source, std::uint64_t order_id, std::uint64_t shard_len,
                   std::optional<transport::ReadAuth> auth, std::filesystem::path file, std::shared_ptr<Pending> p,
                   runtime::MpscSender<Outcome> out, std::shared_ptr<ShardBoard> board) {
  std::string_view result = kResultError;
  try {
    const std::uint64_t check_leaf = random_u64() % std::max<std::uint64_t>(source.leaf_count, 1);
    std::function<void(std::uint64_t)> written;
    if (source.slot < board->k()) {
      board->begin(source.slot, file);
      written = [board, slot = source.slot](std::uint64_t len) { board->progress(slot, len); };
    }
    Task<Result<transport::StreamedShard>> getting =
        net->get_into(source.endpoint, order_id, source.slot, check_leaf, shard_len, std::move(auth), file, p->token,
                      std::move(written));
    Result<transport::StreamedShard> got = co_await std::move(getting);
    if (got) {
      const std::vector<std::uint64_t> indices{check_leaf};
      const std::vector<core::Bytes32> leaves{got->leaf};
      result = kResultBadData;
      if (core::verify_multiproof(source.root, source.leaf_count, indices, leaves, got->proof)) {
        std::optional<bool> whole = units_match(*got, source.root, source.leaf_count);
        if (!whole) {
          const core::Hash root = source.root;
          const std::uint64_t leaf_count = source.leaf_count;
          auto check = [file, root, leaf_count] { return whole_shard_matches(file, root, leaf_count); };
          Task<bool> checking = runtime::blocking(std::move(check));
          whole = co_await std::move(checking);
        }
        if (*whole) {
          result = kResultOk;
        }
      }
    }
  } catch (const std::exception& e) {
    result = kResultError;
    log::debug(kTarget, "lấy mảnh gặp ngoại lệ", {{"error", std::string_view(e.what())}});
  }
  report(*p, out, result);
  p->token.cancel();
}

// The bound of one get: when it runs out first, the host's outcome is "error"
// and its get is given up.
Task<void> bound_job(std::chrono::milliseconds bound, std::shared_ptr<Pending> p, runtime::MpscSender<Outcome> out) {
  const bool slept = co_await runtime::sleep_or_cancel(bound, p->token);
  if (slept && !p->reported) {
    report(*p, out, kResultError);
    p->token.cancel();
  }
}

// Runs the window on the caller's strand: at most w fetches at once, outcomes
// in completion order, a failure starting the next source, the rest given up
// once k shards are valid. Each data shard's bytes go on `board` as they are
// written, and each shard used as it is verified; a failed one is marked so.
// A given-up get ends on its own soon after; what it still writes lands in the
// work folder, which the caller removes.
Task<Collected> run_window(std::shared_ptr<ShardFetcher> net, std::vector<Source> sources, std::uint64_t order_id,
                           std::uint64_t k, std::uint64_t shard_len, std::optional<transport::ReadAuth> auth,
                           std::filesystem::path work_dir, std::chrono::milliseconds bound,
                           std::shared_ptr<ShardBoard> board) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::make_mpsc<Outcome>();
  runtime::CancelToken stop;
  const std::size_t n = sources.size();
  std::vector<bool> started(n, false);
  std::vector<bool> timed(n, false);
  std::size_t next = 0;
  std::size_t running = 0;
  auto start_next = [&] {
    const Source& s = sources[next];
    auto p = std::make_shared<Pending>(Pending{.index = next, .start = Clock::now(), .token = stop.child()});
    asio::co_spawn(executor,
                   get_job(net, s, order_id, shard_len, auth, work_dir / shard_file(s.slot), p, tx, board),
                   asio::detached);
    asio::co_spawn(executor, bound_job(bound, p, tx), asio::detached);
    started[next] = true;
    ++next;
    ++running;
  };
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(window_size(k), n));
  while (next < first) {
    start_next();
  }
  Collected out;
  while (out.kept.size() < k && running > 0) {
    std::optional<Outcome> got = co_await rx.recv();
    if (!got) {
      break;
    }
    --running;
    const Source& s = sources[got->index];
    out.timings.push_back(ProviderTiming{got->ms, s.provider, got->result, s.slot});
    timed[got->index] = true;
    if (got->result == kResultOk) {
      // Every valid shard before the k-th is used: the rebuild may read it now.
      out.kept.push_back(got->index);
      board->add(s.slot, work_dir / shard_file(s.slot));
      continue;
    }
    // What the rebuild read of it early stands only where the others restore the same bytes.
    board->fail(s.slot);
    out.failed.emplace_back(s.slot, s.provider);
    if (next < n) {
      start_next();
    }
  }
  stop.cancel();
  for (std::size_t i = 0; i < n; ++i) {
    if (started[i] && !timed[i]) {
      out.timings.push_back(ProviderTiming{std::nullopt, sources[i].provider, std::string(kResultCancelled),
                                           sources[i].slot});
    }
  }
  co_return out;
}

std::chrono::milliseconds get_bound(const DownloadOptions& options, std::uint64_t max_len) {
  const std::uint64_t mib = max_len / kMiB + (max_len % kMiB != 0 ? 1 : 0);
  return options.get_base + options.get_per_mib * static_cast<std::int64_t>(std::min<std::uint64_t>(mib, 1u << 30));
}

AppError io_error(const std::filesystem::path& path, int err) {
  return AppError::io(core::IoError::from_errno(err, path.string()));
}

// The target's folder (with its ancestors) and a fresh owner-only work folder in it.
Result<std::filesystem::path> make_work_dir(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return io_error(parent, ec.value());
  }
  const std::filesystem::path work = parent / (".velnar-download-" + random_hex(6));
  if (::mkdir(work.c_str(), 0700) != 0) {
    return io_error(work, errno);
  }
  return work;
}

void remove_all_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Starts the rebuild of one download on a thread of its own (not the blocking
// pool: it waits for shards whose fetches need that pool) before its shards
// arrive; it reports once on `done`, whatever happens, and ends once the board
// is closed, so the fetch closes the board on every path. Once it reads the
// shards no more it removes the work folder, before the file's sync.
void start_rebuild(std::shared_ptr<ShardBoard> board, core::Bytes32 key, std::filesystem::path out,
                   std::filesystem::path work_dir, runtime::MpscSender<Result<Rebuilt>> done) {
  auto work = [board, key, out, work_dir, done]() mutable {
    Result<Rebuilt> written = AppError::storage("rebuild did not run");
    try {
      written = rebuild(*board, key, out, [&work_dir] { remove_all_quietly(work_dir); });
    } catch (const std::exception& e) {
      written = AppError::storage(e.what());
    }
    key.fill(0);
    done.send(std::move(written));
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception& e) {
    done.send(AppError::storage(e.what()));
  }
  key.fill(0);
}

// Credits one host and reports on `done` once it is through, whatever happened.
Task<void> credit_job(std::shared_ptr<receipts::ReceiptsService> receipts, std::string provider, std::string endpoint,
                      core::Schedule schedule, runtime::MpscSender<bool> done) {
  bool sent = false;
  try {
    Task<Result<void>> crediting = receipts->credit(provider, endpoint, schedule);
    Result<void> credited = co_await std::move(crediting);
    sent = credited.has_value();
    if (!credited) {
      log::info(kTarget, kReceiptNotSent, {{"provider", provider}, {"error", credited.error()}});
    }
  } catch (const std::exception& e) {
    log::info(kTarget, kReceiptNotSent, {{"provider", provider}, {"error", std::string_view(e.what())}});
  }
  done.send(sent);
}

// Closes the board however the fetch ends, so the rebuild never waits in vain.
struct CloseOnExit {
  std::shared_ptr<ShardBoard> board;
  ~CloseOnExit() { board->close(); }
};

// How many numbered names a download tries before it gives up.
constexpr unsigned kNameTries = 10'000;

// Moves `part` to `to` unless something already has that name.
int move_no_replace(const std::filesystem::path& part, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    return err;
  }
  // A file system without the flag: a hard link never replaces either.
  if (::link(part.c_str(), to.c_str()) != 0) {
    return errno;
  }
  (void)::unlink(part.c_str());
  return 0;
}

// Moves the rebuilt temporary to the first free name of the target ("report
// (2).pdf" when report.pdf exists) and syncs its folder; an existing file is
// never replaced. Answers the name used; the temporary is removed on failure.
Result<std::filesystem::path> place(const std::filesystem::path& part, const std::filesystem::path& target) {
  std::optional<std::filesystem::path> placed;
  int err = EEXIST;
  for (unsigned n = 1; n <= kNameTries && !placed; ++n) {
    std::filesystem::path candidate = numbered_name(target, n);
    err = move_no_replace(part, candidate);
    if (err == 0) {
      placed = std::move(candidate);
    } else if (err != EEXIST) {
      break;
    }
  }
  if (!placed) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return io_error(target, err);
  }
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return *placed;
}

}  // namespace

std::uint64_t window_size(std::uint64_t k) { return k + (k + 2) / 3; }

DownloadService::DownloadService(std::shared_ptr<chain_sync::ChainSyncService> sync,
                                 std::shared_ptr<keys::KeysService> keys,
                                 std::shared_ptr<receipts::ReceiptsService> receipts, std::shared_ptr<ShardFetcher> net,
                                 std::shared_ptr<wallet::WalletService> wallet, DownloadOptions options)
    : sync_(std::move(sync)),
      keys_(std::move(keys)),
      receipts_(std::move(receipts)),
      net_(std::move(net)),
      wallet_(std::move(wallet)),
      options_(options) {}

Task<Result<DownloadOut>> DownloadService::download_own(std::uint64_t order_id, std::filesystem::path dest_dir) {
  Result<std::optional<chain_sync::OrderRow>> order = co_await sync_->order(order_id);
  VELNAR_CO_TRY(order);
  if (!*order) {
    co_return AppError::not_found(std::string(kOrderNotFound));
  }
  Result<core::Bytes32> root_key = co_await keys_->root_key();
  VELNAR_CO_TRY(root_key);
  if (!(*order)->manifest) {
    co_return AppError::not_found(std::string(kNoManifest));
  }
  codec::CodecResult<codec::Manifest> manifest = codec::manifest::open(*root_key, *(*order)->manifest);
  if (!manifest) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kManifestLocked));
  }
  Result<core::Bytes32> file_key = transport::parse_hex32(manifest->file_key);
  VELNAR_CO_TRY(file_key);
  std::filesystem::path target = dest_dir / safe_file_name(manifest->name, order_id);
  Result<transport::ReadAuth> auth = co_await wallet_->read_auth();
  VELNAR_CO_TRY(auth);
  Result<DownloadOut> out = co_await fetch(order_id, *file_key, std::move(target), std::move(*auth), true);
  co_return out;
}

Task<Result<DownloadOut>> DownloadService::download_public(std::uint64_t order_id, std::filesystem::path dest_dir) {
  Result<std::optional<chain_sync::OrderRow>> order = co_await sync_->order(order_id);
  VELNAR_CO_TRY(order);
  if (!*order) {
    co_return AppError::not_found(std::string(kOrderNotFound));
  }
  if (!(*order)->file_key) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kNotPublic));
  }
  Result<core::Bytes32> key = transport::parse_hex32(*(*order)->file_key);
  VELNAR_CO_TRY(key);
  std::filesystem::path target = dest_dir / public_file_name(order_id);
  Result<DownloadOut> out = co_await fetch(order_id, *key, std::move(target), std::nullopt, false);
  co_return out;
}

Task<Result<DownloadOut>> DownloadService::fetch(std::uint64_t order_id, core::Bytes32 key,
                                                 std::filesystem::path target,
                                                 std::optional<transport::ReadAuth> auth, bool credit) {
  const Clock::time_point start = Clock::now();
  Result<std::optional<chain_sync::OrderRow>> read = co_await sync_->order(order_id);
  VELNAR_CO_TRY(read);
  if (!*read) {
    co_return AppError::not_found(std::string(kOrderNotFound));
  }
  const chain_sync::OrderRow order = std::move(**read);
  // k = 0 leaves nothing to rebuild from; it is refused with the other bad values.
  if (order.k <= 0 || order.k > std::numeric_limits<std::uint32_t>::max()) {
    co_return AppError::invalid(std::string(kInvalidK));
  }
  if (order.shard_bytes < 0) {
    co_return AppError::invalid(std::string(kInvalidShardSize));
  }
  const std::uint64_t k = static_cast<std::uint64_t>(order.k);
  const std::uint64_t shard_len = static_cast<std::uint64_t>(order.shard_bytes);

  Result<std::vector<chain_sync::SlotRow>> slots = co_await sync_->slots(order_id);
  VELNAR_CO_TRY(slots);
  std::vector<Source> sources;
  for (const chain_sync::SlotRow& row : *slots) {
    if (row.status != 1 || !row.provider) {
      continue;
    }
    // A slot outside the code's 3k shards cannot take part in the rebuild.
    if (row.slot < 0 || static_cast<std::uint64_t>(row.slot) >= 3 * k) {
      continue;
    }
    Result<std::optional<chain_sync::OfferRow>> offer = co_await sync_->offer(*row.provider);
    VELNAR_CO_TRY(offer);
    if (!*offer) {
      continue;
    }
    Result<core::Bytes32> root = transport::parse_hex32(row.root);
    VELNAR_CO_TRY(root);
    Source s;
    if (row.first_period && *row.first_period >= 0) {
      s.schedule = core::Schedule{static_cast<std::uint64_t>(*row.first_period),
                                  order.step < 2 ? 1 : static_cast<std::uint64_t>(order.step),
                                  order.checks < 0 ? 0 : static_cast<std::uint64_t>(order.checks)};
    }
    s.provider = *row.provider;
    s.endpoint = (*offer)->endpoint;
    s.root = *root;
    s.leaf_count = row.leaf_count < 0 ? 0 : static_cast<std::uint64_t>(row.leaf_count);
    s.slot = static_cast<std::uint32_t>(row.slot);
    sources.push_back(std::move(s));
  }
  if (sources.size() < k) {
    co_return AppError::rule(ErrorCode::ProviderUnavailable, std::string(kTooFewProviders));
  }
  std::stable_sort(sources.begin(), sources.end(), [k](const Source& a, const Source& b) {
    return std::pair(a.slot >= k, a.slot) < std::pair(b.slot >= k, b.slot);
  });

  auto make_dir = [target] { return make_work_dir(target); };
  Task<Result<std::filesystem::path>> making = runtime::blocking(std::move(make_dir));
  Result<std::filesystem::path> work = co_await std::move(making);
  VELNAR_CO_TRY(work);
  const std::filesystem::path work_dir = *work;

  // The rebuild starts at once and decrypts the data shards' bytes as they
  // are written, keeping that work only where the bytes verify or equal the
  // ones the verified shards restore; it writes only the unique temporary,
  // which nothing renames unless k shards were valid and the rebuild succeeded.
  auto board = std::make_shared<ShardBoard>(static_cast<std::uint32_t>(k), shard_len);
  const CloseOnExit closing{board};
  const std::filesystem::path part = part_path(target, random_hex(6));
  auto [rebuilt_tx, rebuilt_rx] = runtime::make_mpsc<Result<Rebuilt>>();
  start_rebuild(board, key, part, work_dir, std::move(rebuilt_tx));
  key.fill(0);

  // The window's fetches and its collector share one strand: the races and
  // the cancellation they use are not thread-safe.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Task<Collected> windowing = run_window(net_, sources, order_id, k, shard_len, auth, work_dir,
                                         get_bound(options_, shard_len), board);
  Collected got = co_await runtime::on_strand(strand, std::move(windowing));
  board->close();
  const std::uint64_t fetch_ms = elapsed_ms(start);
  std::optional<Result<Rebuilt>> rebuilt = co_await rebuilt_rx.recv();
  const std::uint64_t rebuilt_ms = elapsed_ms(start);

  Result<std::uint64_t> bytes = AppError::storage("rebuild did not run");
  if (got.kept.size() < k) {
    bytes = AppError::rule(ErrorCode::ProviderUnavailable, std::string(kTooFewShards));
  } else if (rebuilt && *rebuilt) {
    bytes = (*rebuilt)->bytes;
  } else if (rebuilt) {
    bytes = tl::unexpected(std::move(*rebuilt).error());
  }
  auto finish = [ok = bytes.has_value(), part, target, work_dir]() -> Result<std::filesystem::path> {
    Result<std::filesystem::path> placed = ok ? place(part, target) : Result<std::filesystem::path>(target);
    if (!ok) {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
    }
    remove_all_quietly(work_dir);
    return placed;
  };
  Task<Result<std::filesystem::path>> finishing = runtime::blocking(std::move(finish));
  Result<std::filesystem::path> placed = AppError::storage("the file was not placed");
  try {
    placed = co_await std::move(finishing);
  } catch (const std::exception& e) {
    placed = AppError::storage(e.what());
  }
  VELNAR_CO_TRY(bytes);
  VELNAR_CO_TRY(placed);
  const std::uint64_t placed_ms = elapsed_ms(start);

  DownloadOut out;
  out.order_id = order_id;
  for (const std::size_t i : got.kept) {
    const Source& s = sources[i];
    out.fastest.push_back(s.provider);
    out.reconstructed = out.reconstructed || s.slot >= k;
  }
  out.bytes = *bytes;
  out.path = core::utf8_lossy(placed->string());
  out.timings = std::move(got.timings);
  out.failed = std::move(got.failed);

  if (credit && receipts_) {
    // One credit per host that gave a used shard, all at once: each sends a
    // receipt of its own, and the service signs them one at a time.
    auto [credited_tx, credited_rx] = runtime::make_mpsc<bool>();
    std::size_t crediting = 0;
    auto executor = co_await asio::this_coro::executor;
    for (const ProviderTiming& t : out.timings) {
      if (t.result != kResultOk) {
        continue;
      }
      auto s = std::find_if(sources.begin(), sources.end(), [&](const Source& x) { return x.slot == t.slot; });
      if (s == sources.end() || !s->schedule) {
        continue;
      }
      asio::co_spawn(executor, credit_job(receipts_, s->provider, s->endpoint, *s->schedule, credited_tx),
                     asio::detached);
      ++crediting;
    }
    for (; crediting > 0; --crediting) {
      co_await credited_rx.recv();
    }
  }
  out.total_ms = elapsed_ms(start);
  const Rebuilt& r = **rebuilt;
  log::debug(kTarget, kStagesLog,
             {{"order_id", order_id}, {"fetch_ms", fetch_ms}, {"rebuild_tail_ms", rebuilt_ms - fetch_ms},
              {"last_pass_s", r.last_pass_s}, {"restore_s", r.restore_s}, {"release_s", r.release_s}, {"sync_s", r.sync_s},
              {"early_segments", r.early}, {"discarded_segments", r.discarded},
              {"place_ms", placed_ms - rebuilt_ms}, {"credit_ms", out.total_ms - placed_ms},
              {"total_ms", out.total_ms}});
  co_return out;
}

std::shared_ptr<DownloadService> build(std::shared_ptr<chain_sync::ChainSyncService> sync,
                                       std::shared_ptr<keys::KeysService> keys,
                                       std::shared_ptr<receipts::ReceiptsService> receipts,
                                       std::shared_ptr<ShardFetcher> net, std::shared_ptr<wallet::WalletService> wallet,
                                       DownloadOptions options) {
  return std::make_shared<DownloadService>(std::move(sync), std::move(keys), std::move(receipts), std::move(net),
                                           std::move(wallet), options);
}

}  // namespace velnar::node::download
