// The upload-source picker: answers pick_upload_source in the shell itself.
// A native chooser (or the path in VELNAR_TEST_PICK) gives a file or folder,
// which is measured on the blocking pool without following links. No state;
// every function may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/json_reader.hpp"
#include "desktop/ipc/ipc_error.hpp"
#include "desktop/ipc/shell.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::desktop::picker {

inline constexpr std::string_view kPickerTarget = "velnar_desktop::picker";
inline constexpr std::string_view kTestPickVariable = "VELNAR_TEST_PICK";

enum class SourceKind { File, Folder };

struct PickedSource {
  std::string path;
  std::string name;
  SourceKind kind = SourceKind::File;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
};

// {"path", "name", "kind", "size_bytes", "file_count"}, keys in that order.
nlohmann::ordered_json to_json(const PickedSource& picked);

// The display name of a chosen path: its last component, or the whole path
// text when it has none ("/", a path ending in "..").
std::string display_name(const std::filesystem::path& path);

// The request {"kind": "file" | "folder"} (or ["file"], or {"kind": {"file": null}}).
core::JsonResult<SourceKind> read_request(const core::JsonValue& req);

// Walks `path` depth first without following links: regular files are summed
// and counted, anything else but folders is skipped. The first unreadable item
// fails the whole walk with INVALID_INPUT "Cannot read {path}: {reason}".
tl::expected<PickedSource, ipc::IpcError> measure(const std::filesystem::path& path, SourceKind kind);

// measure() on the blocking pool; a failed task is INTERNAL "internal error: …".
node::Task<tl::expected<PickedSource, ipc::IpcError>> measure_blocking(std::filesystem::path path, SourceKind kind);

// Opens a chooser for `kind`; `done` gets the chosen local path or none, once,
// from any thread.
using Chooser = std::function<void(SourceKind, std::function<void(std::optional<std::string>)>)>;

// VELNAR_TEST_PICK's path when set (with a WARN), else the chooser's answer,
// measured: null when nothing was chosen, the PickedSource's JSON, or the error.
node::Task<ipc::OrderedIpcResult> pick(Chooser chooser, SourceKind kind);

// The bridge's pick_upload_source: reads `req` as the request (an unreadable one
// is a rejection text naming `req`), then pick().
ipc::Picker make_picker(Chooser chooser);

}  // namespace velnar::desktop::picker
