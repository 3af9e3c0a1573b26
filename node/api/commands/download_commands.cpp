/*
 * Turns a command's argument into a checked request and hands it to the download service or to a
 * folder opener. Both download commands parse the record first and the order id second, so a bad
 * request ends before the service is asked for anything. From there download_file gives the work
 * to download_job, whose outcome travels through the sink, while download_wait awaits the service
 * itself and returns the outcome to its caller. open_download_folder works on paths alone.
 */
#include "node/api/commands/download_commands.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "node/api/commands/parse.hpp"
#include "node/api/commands/requests.hpp"
#include "node/api/events/event_sink.hpp"
#include "node/api/views/download_event.hpp"
#include "node/features/download/names.hpp"
#include "node/features/download/service.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::commands {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnar_node::commands";

// 6 random bytes as 12 lower-case hex digits.
std::string job_id() { return download::random_hex(6); }

}  // namespace

// Parameters are taken by value so that they live in the coroutine frame; a reference would dangle
// once download_file had returned.
Task<void> download_job(DownloadDeps deps, std::shared_ptr<events::EventSink> sink, std::string job_id,
                        std::uint64_t order_id, std::filesystem::path dest_dir) {
  try {
    Task<Result<download::DownloadOut>> downloading = deps.downloads->download_own(order_id, dest_dir);
    Result<download::DownloadOut> out = co_await std::move(downloading);
    // A failed result takes the same call as a good one, so the listener learns of either ending.
    sink->emit(views::kDownloadProgressEvent, views::download_event(job_id, order_id, out));
    // Calling an empty std::function would throw, hence the second test. The event is already out
    // by now.
    if (out && deps.followup) {
      auto executor = co_await asio::this_coro::executor;
      for (const auto& [slot, provider] : out->failed) {
        asio::co_spawn(executor, deps.followup(order_id, slot), asio::detached);
      }
    }
  } catch (const std::exception& e) {
    // asio::detached discards a coroutine's exception, so without this handler it would leave no
    // trace.
    log::error(kTarget, "tác vụ tải xuống gặp ngoại lệ", {{"error", std::string_view(e.what())}});
  }
}

Task<Result<nlohmann::json>> download_file(DownloadDeps deps, std::shared_ptr<events::EventSink> sink,
                                           Argument arg) {
  Result<DownloadFileReq> req = commands::req<DownloadFileReq>(arg);
  VELNAR_CO_TRY(req);
  Result<std::uint64_t> order_id = parse_u64(req->order_id, "order_id");
  VELNAR_CO_TRY(order_id);
  // Worked out before deps is moved into the job below.
  std::filesystem::path dest = req->dest_dir ? std::filesystem::path(*req->dest_dir) : deps.data_dir / "downloads";
  std::string id = job_id();
  auto executor = co_await asio::this_coro::executor;
  // Free-standing: nothing waits for the job, and it keeps its own shares.
  asio::co_spawn(executor, download_job(std::move(deps), std::move(sink), id, *order_id, std::move(dest)),
                 asio::detached);
  co_return nlohmann::json{{"job_id", id}, {"order_id", req->order_id}};
}

Task<Result<nlohmann::json>> download_wait(DownloadDeps deps, Argument arg) {
  Result<DownloadWaitReq> req = commands::req<DownloadWaitReq>(arg);
  VELNAR_CO_TRY(req);
  Result<std::uint64_t> order_id = parse_u64(req->order_id, "order_id");
  VELNAR_CO_TRY(order_id);
  std::shared_ptr<download::DownloadService> downloads = deps.downloads;
  Task<Result<download::DownloadOut>> downloading = req->is_public
                                                        ? downloads->download_public(*order_id, req->dest_dir)
                                                        : downloads->download_own(*order_id, req->dest_dir);
  Result<download::DownloadOut> out = co_await std::move(downloading);
  VELNAR_CO_TRY(out);
  co_return download::to_json(*out);
}

Result<nlohmann::json> open_download_folder(const std::filesystem::path& data_dir, const Argument& arg,
                                            const FolderOpener& opener) {
  VELNAR_TRY_ASSIGN(OpenFolderReq req, commands::req<OpenFolderReq>(arg));
  const std::filesystem::path path(req.path);
  // A relative path would be resolved against the process's current directory, and an embedded NUL
  // would cut the path short in a system call.
  if (req.path.empty() || !path.is_absolute() || req.path.find('\0') != std::string::npos) {
    return AppError::invalid(std::string(kNotADownload));
  }
  // Both sides resolved the same way, links and ".." included, so a path can
  // only name a file right inside the downloads folder.
  std::error_code ec;
  // The weak form accepts a tail that does not exist, so a file deleted since still resolves.
  const std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir / "downloads", ec);
  if (ec) {
    return AppError::invalid(std::string(kNotADownload));
  }
  const std::filesystem::path file = std::filesystem::weakly_canonical(path, ec);
  // For downloads/inner/a.pdf the parent is downloads/inner, so it is refused. A path ending in a
  // slash has the folder itself as parent, which the empty file name rules out.
  if (ec || file.parent_path() != folder || file.filename().empty()) {
    return AppError::invalid(std::string(kNotADownload));
  }
  Result<void> opened = opener(folder.string());
  if (!opened) {
    return AppError::storage(opened.error().text());
  }
  return nlohmann::json(nullptr);
}

}  // namespace velnar::node::api::commands
