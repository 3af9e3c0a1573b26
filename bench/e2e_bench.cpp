// bench-libs: velnar_node_app velnar_node_offers velnar_node_offers_chain velnar_node_proofs velnar_node_proofs_chain velnar_node_storage velnar_node_chain velnar_node_db velnar_node_config velnar_node_peer velnar_node_transport nlohmann_json::nlohmann_json Boost::headers GTest::gtest node/app/e2e/node_process.cpp node/app/testing/node_fixture.cpp velnar_node_chain_devnet_relay
// The whole system on the development chain (anvil automining), one node per
// process as in the end-to-end scenarios: six hosts and a renter, a file of
// 1 GiB (VELNAR_E2E_BENCH_MIB sets another size in MiB) uploaded with k = 2
// and downloaded back. Upload runs from the start of the upload to every slot
// matched, split into preparation (until the placement starts), chain (until
// the order is recorded) and transfer (shards sent and slots matched). The
// download's transfer is its slowest used fetch; the rest is the index lookup,
// decoding and writing. Time to first byte is one cold get of a leaf from a
// host. Peak resident sizes are the child processes' VmHWM; the CPU seconds per
// GiB of file of the upload and of the download are the renter's and the six
// hosts' together. The raw peer put and get of 256 MiB (as peer_bench's) run
// first, for the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <unistd.h>

#include "bench/peer_fixture.hpp"
#include "node/app/e2e/e2e_scene.hpp"

namespace {

using velnar::node::app::e2e::json;
using velnar::node::app::e2e::SceneNode;

constexpr std::uint64_t kRaw = 256ull << 20;
constexpr std::uint32_t kK = 2;
constexpr std::uint64_t kShardsPerData = 3;  // n = 3k shards of file/k bytes each

double g_put_mbs = 0;  // raw peer put and get in this run
double g_get_mbs = 0;

std::uint64_t file_bytes() {
  const char* set = std::getenv("VELNAR_E2E_BENCH_MIB");
  const std::uint64_t mib = set != nullptr && *set != '\0' ? std::strtoull(set, nullptr, 10) : 1024;
  return std::max<std::uint64_t>(mib, 1) << 20;
}

// VmHWM of `pid` in MiB; 0 when it cannot be read.
double peak_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  return 0;
}

// CPU seconds (user and system, all threads) `pid` has used; 0 when unknown.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) {
      ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The numeric fields of the last line of `log` holding `message`, by name.
std::map<std::string, double> last_fields(const std::filesystem::path& log, std::string_view message) {
  std::ifstream in(log);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    if (line.find(message) != std::string::npos) {
      found = line;
    }
  }
  std::map<std::string, double> out;
  std::istringstream words(found);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) {
      out[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
    }
  }
  return out;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RawPeerPutGet256MiB(benchmark::State& state) {
  velnar::bench::Host host{{"--no-trees"}};
  velnar::bench::Client client;
  const std::filesystem::path big = velnar::bench::make_file("velnar-peer-bench-256m", kRaw);
  double put = 0;
  double get = 0;
  std::uint64_t order = 1;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto stored = client.run(client.net->put(host.peer, order, 0, big, kRaw));
    put = since(t0);
    if (!stored || !stored->ok) {
      state.SkipWithError("put failed");
      return;
    }
    t0 = std::chrono::steady_clock::now();
    auto read = client.run(client.net->get(host.peer, order, 0, 0, kRaw, std::nullopt));
    get = since(t0);
    if (!read || read->data.size() != kRaw) {
      state.SkipWithError("get failed");
      return;
    }
    state.SetIterationTime(put + get);
    ++order;
  }
  g_put_mbs = kRaw / put / 1e6;
  g_get_mbs = kRaw / get / 1e6;
  state.counters["put_MB/s"] = g_put_mbs;
  state.counters["get_MB/s"] = g_get_mbs;
}

// The scene as a fixture run by hand: set up, measured, torn down.
class Scene final : public velnar::node::app::e2e::E2eScene {
 public:
  void TestBody() override {}

  void measure(benchmark::State& state) {
    host_capacity_ = std::max<std::uint64_t>(kHostCapacity, file_bytes() / kK + (64ull << 20));
    SetUp();
    body(state);
    TearDown();
  }

 private:
  // From the get's request (a new connection, as each fetch of a download) to
  // the first shard byte read; 0 when it fails.
  double first_byte_seconds(const std::string& addr, std::uint64_t order, std::uint32_t slot) {
    auto peer = velnar::node::transport::parse_peer(addr);
    std::optional<velnar::node::transport::ReadAuth> permit = read_permit();
    if (!peer || !permit) {
      return 0;
    }
    const velnar::node::transport::quic::EndpointAddr target = *peer;
    return run([&]() -> velnar::node::Task<double> {
      auto client = co_await velnar::node::app::testing::start_client(79);
      if (!client) {
        co_return 0.0;
      }
      double seconds = 0;
      {
        // The call ends here, its connection dropped, before the client closes.
        const auto t0 = std::chrono::steady_clock::now();
        auto opened = co_await (*client)->open_get(target, order, slot, 0, std::uint64_t{1} << 40, *permit);
        if (opened) {
          auto first = co_await opened->reader->fill_buf();
          seconds = first && !first->empty() ? since(t0) : 0;
        }
      }
      co_await (*client)->close();
      co_return seconds;
    }());
  }

  // CPU seconds of all the hosts so far.
  double hosts_cpu() const {
    double sum = 0;
    for (const auto& host : hosts_) {
      sum += cpu_seconds(host->process->pid());
    }
    return sum;
  }

  bool failed(benchmark::State& state, const char* where) {
    if (HasFailure()) {
      state.SkipWithError(where);
      return true;
    }
    return false;
  }

  void body(benchmark::State& state) {
    // The renter logs the download's stages.
    ::setenv("SPDLOG_LEVEL", "info,velnar_node::net=warn,velnar_node::sql=warn,velnar_node::download=debug,velnar_node::storage=debug", 1);
    bring_up_hosts();
    bring_up_renter();
    if (failed(state, "the scene did not come up")) {
      return;
    }
    const double bytes = static_cast<double>(file_bytes());
    const std::filesystem::path file = renter_->data_dir / "bench.bin";
    velnar::node::app::e2e::write_random(file, file_bytes(), 1);

    for (auto _ : state) {
      // Upload: stages seen by polling the renter every 20 ms.
      json request;
      request["path"] = file.string();
      request["k"] = kK;
      request["price"] = velnar::node::app::e2e::kPriceText;
      request["duration"] = 4;
      const double renter_cpu0 = cpu_seconds(renter_->process->pid());
      const double hosts_cpu0 = hosts_cpu();
      const auto t0 = std::chrono::steady_clock::now();
      const json started = (*renter_)->call("start_upload", request);
      if (started.is_null()) {
        state.SkipWithError("start_upload failed");
        return;
      }
      const std::string upload_id = started.value("upload_id", "");
      double prepared = 0;
      double placed = 0;
      double matched = 0;
      std::string order_id;
      while (matched == 0 && since(t0) < 600) {
        if (prepared == 0) {
          for (const json& p : (*renter_)->call("pending")) {
            const std::string status = p.value("status", "");
            if (p.value("upload_id", "") == upload_id && status != "waiting" && status != "preparing") {
              prepared = since(t0);
            }
          }
        }
        if (order_id.empty()) {
          for (const json& f : (*renter_)->call("files")) {
            if (f.value("name", "") == "bench.bin") {
              order_id = std::to_string(f.value("order_id", std::uint64_t{0}));
              placed = since(t0);
              prepared = prepared == 0 ? placed : prepared;
            }
          }
        } else {
          for (const json& p : (*renter_)->call("progress")) {
            if (p.value("order_id", "") == order_id && p.value("stage", "") == "matched" &&
                p.value("matched_slots", 0) == p.value("total_slots", -1)) {
              matched = since(t0);
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (matched == 0) {
        state.SkipWithError("the upload was not matched in time");
        return;
      }
      const double transfer_up = matched - placed;
      const double gib = bytes / static_cast<double>(1ull << 30);
      const double renter_cpu_up = (cpu_seconds(renter_->process->pid()) - renter_cpu0) / gib;
      const double hosts_cpu_up = (hosts_cpu() - hosts_cpu0) / gib;

      // Time to first byte: one cold get of leaf 0 from the host of slot 0.
      const std::uint64_t order = std::stoull(order_id);
      auto slot0 = slot_on_chain(order, 0);
      SceneNode* holder = slot0 ? host_of(slot0->provider) : nullptr;
      const double ttfb =
          holder != nullptr ? first_byte_seconds((*holder)->call("status").value("addr", ""), order, 0) : 0;

      // Download of the whole file; it returns once the file is synced and in place.
      const double down_renter_cpu0 = cpu_seconds(renter_->process->pid());
      const double down_hosts_cpu0 = hosts_cpu();
      const auto t2 = std::chrono::steady_clock::now();
      const json back = download(order, "down");
      const double whole = since(t2);
      const double down_renter_cpu = cpu_seconds(renter_->process->pid()) - down_renter_cpu0;
      const double down_hosts_cpu = hosts_cpu() - down_hosts_cpu0;
      if (back.is_null() || back.value("bytes", std::uint64_t{0}) != file_bytes()) {
        state.SkipWithError("the download failed");
        return;
      }
      double fetch_ms = 0;
      for (const json& t : back.value("timings", json::array())) {
        if (t.value("result", "") == "ok" && t["ms"].is_number()) {
          fetch_ms = std::max(fetch_ms, t["ms"].get<double>());
        }
      }
      std::filesystem::remove(back.value("path", ""));
      state.SetIterationTime(matched + whole);

      state.counters["file_MiB"] = bytes / (1 << 20);
      state.counters["up_MB/s"] = bytes / matched / 1e6;
      state.counters["up_prep_s"] = prepared;
      state.counters["up_chain_s"] = placed - prepared;
      state.counters["up_transfer_s"] = transfer_up;
      state.counters["up_renter_cpu_s/GiB"] = renter_cpu_up;
      state.counters["up_hosts_cpu_s/GiB"] = hosts_cpu_up;
      state.counters["down_MB/s"] = bytes / whole / 1e6;
      state.counters["down_total_s"] = whole;
      state.counters["down_node_total_s"] = back.value("total_ms", 0.0) / 1e3;
      state.counters["down_transfer_s"] = fetch_ms / 1e3;
      state.counters["ttfb_ms"] = ttfb * 1e3;
      // The download's stages as the renter logged them: fetch until k shards
      // are checked; then the rebuild's last pass (decrypting and writing what
      // was not done early, restoring a missing data shard's bytes on the way,
      // in thread-seconds), the fetched shards' removal beside the file's
      // sync, the rename and the hosts' credits.
      const std::map<std::string, double> stages =
          last_fields(renter_->data_dir / "node.log", "các giai đoạn tải xuống");
      auto stage = [&](const char* name) {
        auto it = stages.find(name);
        return it == stages.end() ? 0.0 : it->second;
      };
      state.counters["down_fetch_s"] = stage("fetch_ms") / 1e3;
      state.counters["down_tail_s"] = whole - stage("fetch_ms") / 1e3;
      state.counters["down_last_pass_s"] = stage("last_pass_s");
      state.counters["down_restore_thread_s"] = stage("restore_s");
      state.counters["down_release_s"] = stage("release_s");
      state.counters["down_fsync_s"] = stage("sync_s");
      state.counters["down_place_s"] = stage("place_ms") / 1e3;
      state.counters["down_credit_s"] = stage("credit_ms") / 1e3;
      state.counters["down_early_segments"] = stage("early_segments");
      state.counters["down_discarded_segments"] = stage("discarded_segments");
      state.counters["down_renter_cpu_s/GiB"] = down_renter_cpu / gib;
      state.counters["down_hosts_cpu_s/GiB"] = down_hosts_cpu / gib;
      std::string cancelled;
      for (const json& t : back.value("timings", json::array())) {
        if (t.value("result", "") != "ok") {
          cancelled += " " + std::to_string(t.value("slot", 0)) + ":" + t.value("result", "");
        }
      }
      state.SetLabel("not used:" + cancelled);
      // Shard traffic against the raw peer figures: the upload sends n shards of file/k.
      const double up_shard_mbs = bytes * kShardsPerData / transfer_up / 1e6;
      const double down_shard_mbs = fetch_ms > 0 ? bytes / (fetch_ms / 1e3) / 1e6 : 0;
      state.counters["up_shard_MB/s"] = up_shard_mbs;
      state.counters["down_shard_MB/s"] = down_shard_mbs;
      if (g_put_mbs > 0) {
        state.counters["up_vs_raw_put"] = up_shard_mbs / g_put_mbs;
        state.counters["down_vs_raw_get"] = down_shard_mbs / g_get_mbs;
      }
    }
    state.counters["renter_peak_MiB"] = peak_mib(renter_->process->pid());
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      state.counters["host" + std::to_string(i) + "_peak_MiB"] = peak_mib(hosts_[i]->process->pid());
    }
    std::filesystem::remove(file);
  }
};

void BM_E2eUploadDownload(benchmark::State& state) {
  Scene scene;
  scene.measure(state);
}

BENCHMARK(BM_RawPeerPutGet256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_E2eUploadDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
