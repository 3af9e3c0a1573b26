/*
 * Turns a pick_upload_source request into a measured file or folder. make_picker() wraps
 * pick_command(), which reads the kind and hands over to pick(); that gets a path from the test
 * variable or from the chooser, whose callback answer crosses to the coroutine over a channel. The
 * path then goes through measure() on the blocking pool and comes back as JSON. Errors travel as
 * values: an unreadable request as plain text, a failed walk as an IpcError inside the answer.
 */
#include "desktop/picker/picker.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::desktop::picker {

namespace fs = std::filesystem;

namespace {

std::string_view kind_text(SourceKind kind) { return kind == SourceKind::Folder ? "folder" : "file"; }

std::string display(const fs::path& p) { return core::utf8_lossy(p.native()); }

ipc::IpcError cannot_read(const fs::path& p, std::string_view reason) {
  return ipc::IpcError{ipc::ipc_code::kInvalidInput, "Cannot read " + display(p) + ": " + std::string(reason)};
}

}  // namespace

nlohmann::ordered_json to_json(const PickedSource& picked) {
  return nlohmann::ordered_json{{"path", picked.path},
                        {"name", picked.name},
                        {"kind", kind_text(picked.kind)},
                        {"size_bytes", picked.size_bytes},
                        {"file_count", picked.file_count}};
}

std::string display_name(const fs::path& path) {
  // filename() is empty for "/" and for "some/dir/", so both are shown whole, while "x/file.txt"
  // gives "file.txt".
  const fs::path last = path.filename();
  if (last.empty() || last == ".." || last == ".") {
    return display(path);
  }
  return display(last);
}

core::JsonResult<SourceKind> read_request(const core::JsonValue& req) {
  static constexpr std::array<std::string_view, 2> kKinds = {"file", "folder"};
  core::ObjectReader r(req, "struct PickUploadSourceReq", 1, {.allow_array = true});
  const core::JsonValue* kind = r.required_value("kind");
  // The index follows the order of kKinds, so 1 is "folder". The starting 0 is never taken for a
  // real answer: a missing kind makes finish() fail before the index is used.
  std::size_t index = 0;
  if (kind != nullptr) {
    index = r.accept(core::read_unit_variant(*kind, kKinds, "enum SourceKind"));
  }
  if (auto done = r.finish(); !done) {
    return tl::unexpected(std::move(done).error());
  }
  return index == 1 ? SourceKind::Folder : SourceKind::File;
}

tl::expected<PickedSource, ipc::IpcError> measure(const fs::path& path, SourceKind kind) {
  // An explicit stack instead of recursion, so deep trees do not use up the thread's call stack.
  std::vector<fs::path> stack{path};
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    fs::path item = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // lstat() describes a link itself, so a link is neither a regular file nor a folder here and
    // adds nothing, even when it is the chosen path. This also keeps link cycles from looping.
    if (::lstat(item.c_str(), &st) != 0) {
      return tl::unexpected(cannot_read(item, std::strerror(errno)));
    }
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
      ++count;
    } else if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::directory_iterator it(item, ec);
      if (ec) {
        return tl::unexpected(cannot_read(item, ec.message()));
      }
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        stack.push_back(it->path());
      }
      // A failed increment() turns the iterator into the end one, so the loop just stops; without
      // this check a partly read folder would pass as complete.
      if (ec) {
        return tl::unexpected(cannot_read(item, ec.message()));
      }
    }
  }
  PickedSource picked;
  picked.path = display(path);
  picked.name = display_name(path);
  // The kind is the requested one, not what was found on disk.
  picked.kind = kind;
  picked.size_bytes = total;
  picked.file_count = count;
  return picked;
}

node::Task<tl::expected<PickedSource, ipc::IpcError>> measure_blocking(fs::path path, SourceKind kind) {
  // A named job, not a temporary in the co_await expression (GCC 12).
  auto job = [path = std::move(path), kind] { return measure(path, kind); };
  // Stays empty when the job throws, which is how the code after the try block tells a failed job
  // from a walk that returned an error.
  std::optional<tl::expected<PickedSource, ipc::IpcError>> measured;
  std::string failure;
  try {
    auto walk = node::runtime::blocking(std::move(job));
    measured.emplace(co_await std::move(walk));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!measured) {
    co_return tl::unexpected(ipc::IpcError{ipc::ipc_code::kInternal, "internal error: " + failure});
  }
  co_return std::move(*measured);
}

namespace {

ipc::OrderedIpcResult as_answer(tl::expected<PickedSource, ipc::IpcError> measured) {
  if (!measured) {
    return tl::unexpected(std::move(measured).error());
  }
  return to_json(*measured);
}

}  // namespace

node::Task<ipc::OrderedIpcResult> pick(Chooser chooser, SourceKind kind) {
  const char* test_pick = std::getenv(std::string(kTestPickVariable).c_str());
  if (test_pick != nullptr && *test_pick != '\0') {
    const std::string message = std::string(kTestPickVariable) + ": bỏ qua hộp chọn file (chỉ dùng khi test)";
    node::log::warn(kPickerTarget, message, {{"path", core::utf8_lossy(test_pick)}});
    auto walk = measure_blocking(fs::path(test_pick), kind);
    auto measured = co_await std::move(walk);
    co_return as_answer(std::move(measured));
  }
  auto [tx, rx] = node::runtime::make_mpsc<std::optional<std::string>>();
  // Shared because std::function needs a copyable callable, which a captured move-only sender
  // would not give.
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  // The chooser answers once from its own thread; the sender goes with the
  // callback, so a chooser that never answers closes the channel when dropped.
  chooser(kind, [sender](std::optional<std::string> chosen) mutable {
    if (sender) {
      sender->send(std::move(chosen));
      sender.reset();
    }
  });
  // Drops the coroutine's own reference. If it stayed, a callback destroyed without an answer
  // would not close the channel and recv() would wait for ever.
  sender.reset();
  auto answer = co_await rx.recv();
  // A closed channel and an explicit empty answer both count as a cancel.
  if (!answer || !*answer) {
    co_return nlohmann::ordered_json(nullptr);
  }
  auto walk = measure_blocking(fs::path(**answer), kind);
  auto measured = co_await std::move(walk);
  co_return as_answer(std::move(measured));
}

namespace {

// The outer error is the rejection text for a bad request; pick()'s own result, error included, is
// the outer value.
node::Task<tl::expected<ipc::OrderedIpcResult, std::string>> pick_command(Chooser chooser, core::JsonValue req) {
  auto kind = read_request(req);
  if (!kind) {
    co_return tl::unexpected("invalid args `req` for command `pick_upload_source`: " + kind.error().display());
  }
  auto picking = pick(std::move(chooser), *kind);
  auto answer = co_await std::move(picking);
  co_return answer;
}

}  // namespace

ipc::Picker make_picker(Chooser chooser) {
  // The chooser is copied for each call, so the picker can be used repeatedly and each coroutine
  // owns its arguments.
  return [chooser](core::JsonValue req) { return pick_command(chooser, std::move(req)); };
}

}  // namespace velnar::desktop::picker
