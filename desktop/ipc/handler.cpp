#include "desktop/ipc/handler.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "desktop/ipc/shell.hpp"
#include "node/api/commands/run.hpp"
#include "node/app/node.hpp"

namespace velnar::desktop::ipc {

namespace asio = boost::asio;

const std::array<std::string_view, 44> kCommands = {
    "get_status",        "get_network_params",  "get_kpis",
    "create_wallet",     "import_wallet",       "connect_metamask",
    "create_files_key",  "import_files_key",    "confirm_backup",
    "finish_onboarding", "unlock_wallet",       "get_order_book",
    "get_price_history", "quote_order",         "inspect_upload",
    "start_upload",      "cancel_upload",       "retry_upload",
    "remove_upload",     "list_files",          "cancel_order",
    "download_file",     "mark_public",         "list_compensations",
    "claim_compensation", "list_retrieval_challenges", "get_host_state",
    "list_disks",        "set_storage_location", "remove_storage_location",
    "set_hosting_enabled", "preview_offer",     "post_offer",
    "withdraw_offer",    "set_auto_match",      "list_host_contracts",
    "withdraw_collateral", "get_wallet",        "estimate_send",
    "send_token",        "list_wallet_activity", "open_url",
    "open_download_folder", "pick_upload_source",
};

bool is_command(std::string_view name) {
  return std::find(kCommands.begin(), kCommands.end(), name) != kCommands.end();
}

namespace {

template <typename Json, typename Result>
std::string envelope_of(const Result& result) {
  Json env = Json::object();
  if (result) {
    env["ok"] = *result;
  } else {
    env["err"] = result.error().to_json();
  }
  // Invalid UTF-8 in a node text must not throw away the reply.
  return env.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string envelope(const IpcResult& result) { return envelope_of<nlohmann::json>(result); }

std::string envelope(const OrderedIpcResult& result) { return envelope_of<nlohmann::ordered_json>(result); }

Task<IpcResult> forward(std::shared_ptr<Shell> shell, std::string cmd, node::api::commands::Argument req) {
  auto gate = co_await shell->node();
  if (!gate) {
    co_return tl::unexpected(std::move(gate).error());
  }
  std::shared_ptr<node::app::Node> node = std::move(*gate);
  auto answer = co_await shell->runner(node, shell->sink, cmd, std::move(req));
  if (!answer) {
    co_return tl::unexpected(IpcError::from(answer.error()));
  }
  if (node && !node::api::commands::is_read_only(cmd)) {
    node->touch();
  }
  co_return std::move(*answer);
}

namespace {

std::string unreadable_args(std::string_view cmd, std::string_view reason) {
  return "invalid args `req` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

// `req` of the arguments object, read strictly (null when absent), or the
// reader's refusal of the text, or "not an object".
core::JsonResult<core::JsonValue> req_of(const Invocation& inv) {
  auto args = core::parse_json(inv.args);
  if (!args) {
    return tl::unexpected(std::move(args).error());
  }
  if (!args->is_object()) {
    return tl::unexpected(core::JsonError{"the arguments are not an object"});
  }
  const core::JsonValue* req = args->find("req");
  return req == nullptr ? core::JsonValue() : *req;
}

// A forwarded command's `req`. Text that is not JSON, or not an object, is the
// shell's own rejection; JSON refused only for a repeated key or deep nesting
// goes to the command as that refusal, for its request reader to answer.
tl::expected<node::api::commands::Argument, std::string> read_req(const Invocation& inv) {
  auto req = req_of(inv);
  if (req) {
    return node::api::commands::Argument(std::move(*req));
  }
  if (req.error().limit != core::JsonLimit::None) {
    return node::api::commands::Argument::refused(std::move(req).error());
  }
  return tl::unexpected(unreadable_args(inv.cmd, req.error().display()));
}

// The picker's `req`: any refusal is the shell's own rejection.
tl::expected<core::JsonValue, std::string> read_picker_req(const Invocation& inv) {
  auto req = req_of(inv);
  if (!req) {
    return tl::unexpected(unreadable_args(inv.cmd, req.error().display()));
  }
  return std::move(*req);
}

Task<Reply> answer(std::shared_ptr<Shell> shell, Invocation inv) {
  if (inv.cmd == kPickUploadSource) {
    auto req = read_picker_req(inv);
    if (!req) {
      co_return Reply{true, std::move(req).error()};
    }
    auto picked = co_await shell->picker(std::move(*req));
    if (!picked) {
      co_return Reply{true, std::move(picked).error()};
    }
    co_return Reply{false, envelope(*picked)};
  }
  auto req = read_req(inv);
  if (!req) {
    co_return Reply{true, std::move(req).error()};
  }
  auto result = co_await forward(shell, inv.cmd, std::move(*req));
  co_return Reply{false, envelope(result)};
}

}  // namespace

bool handler(std::shared_ptr<Shell> shell, Invocation inv) {
  if (!is_command(inv.cmd)) {
    return false;
  }
  auto respond = std::make_shared<std::function<void(Reply)>>(std::move(inv.respond));
  auto task = answer(shell, std::move(inv));
  // The reply always goes back: a task that throws answers INTERNAL. Neither
  // the request nor the answer is logged (they carry passwords and phrases).
  asio::co_spawn(shell->executor, std::move(task), [respond](std::exception_ptr error, Reply reply) {
    if (error) {
      reply = Reply{false, envelope(IpcResult(tl::unexpected(IpcError{ipc_code::kInternal, "internal error"})))};
    }
    (*respond)(std::move(reply));
  });
  return true;
}

}  // namespace velnar::desktop::ipc
