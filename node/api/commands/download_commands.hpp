// The download commands: download_file starts a background job and answers its
// id at once; download_wait downloads inside the call. The job emits one
// "node://download-progress" event when it ends and, after a success, starts
// one follow-up per failed host. Free functions over what they are given; the
// deps and sink are shared, so several jobs may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/api/commands/argument.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::download {
class DownloadService;
}
namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::node::api::commands {

// Runs after a successful job for one failed slot, as a task of its own that
// nobody waits for; it must return a coroutine that owns what it uses.
using DownloadFollowup = std::function<Task<void>(std::uint64_t order_id, std::uint32_t slot)>;

// What the download commands use of the node.
struct DownloadDeps {
  std::shared_ptr<download::DownloadService> downloads;
  std::filesystem::path data_dir;  // default destination: data_dir / "downloads"
  DownloadFollowup followup;       // empty: no follow-up
};

// {"order_id": text, "dest_dir": text or null (optional)}: starts the job on
// the caller's executor and answers {"job_id": 12 lower-case hex digits,
// "order_id": the text as received}. Invalid "Invalid request: {}." for an
// argument that is not the record, "Invalid order_id." for a bad id; every
// later failure reaches the interface only through the job's event.
Task<Result<nlohmann::json>> download_file(DownloadDeps deps, std::shared_ptr<events::EventSink> sink,
                                           Argument arg);

// {"order_id", "dest_dir" (required), "public" (optional, false)}: the whole
// download, answered as the result's JSON, or its error. No event, no follow-up.
Task<Result<nlohmann::json>> download_wait(DownloadDeps deps, Argument arg);

// Opens a folder in the desktop's file manager (xdg-open in production).
using FolderOpener = std::function<Result<void>(const std::string&)>;
inline constexpr std::string_view kNotADownload = "Only a file saved in the downloads folder can be shown.";

// {"path": text}: opens the folder that holds `path`, a file a download saved
// in data_dir / "downloads", and answers null. Invalid kNotADownload for any
// other path (relative, elsewhere, or leaving the folder through ".." or a
// link); the opener's failure as a storage error.
Result<nlohmann::json> open_download_folder(const std::filesystem::path& data_dir, const Argument& arg,
                                            const FolderOpener& opener);

// The job: an own download into `dest_dir`, then one event, then after a
// success the follow-ups. Never throws; not cancellable.
Task<void> download_job(DownloadDeps deps, std::shared_ptr<events::EventSink> sink, std::string job_id,
                        std::uint64_t order_id, std::filesystem::path dest_dir);

}  // namespace velnar::node::api::commands
