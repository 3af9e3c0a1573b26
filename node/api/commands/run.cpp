#include "node/api/commands/run.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "node/api/commands/download_commands.hpp"
#include "node/api/host/dispatch.hpp"
#include "node/app/node.hpp"
#include "node/app/services.hpp"

namespace velnar::node::api::commands {

namespace {

DownloadDeps download_deps(const app::Node& node) {
  DownloadDeps deps;
  if (node.renter) {
    deps.downloads = node.renter->downloads();
  }
  deps.data_dir = node.config.data_dir;
  return deps;
}

}  // namespace

Task<Result<nlohmann::json>> run(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                 std::string cmd, nlohmann::json args) {
  if (cmd == "download_file") {
    co_return co_await download_file(download_deps(*node), std::move(sink), std::move(args));
  }
  if (cmd == "download_wait") {
    co_return co_await download_wait(download_deps(*node), std::move(args));
  }
  co_return co_await host::dispatch_host(std::move(node), std::move(sink), std::move(cmd), std::move(args));
}

bool is_read_only(std::string_view cmd) {
  static constexpr std::array<std::string_view, 4> kReadOnly = {"list_disks", "get_host_state",
                                                                "list_host_contracts", "preview_offer"};
  for (std::string_view name : kReadOnly) {
    if (name == cmd) {
      return true;
    }
  }
  return false;
}

}  // namespace velnar::node::api::commands
