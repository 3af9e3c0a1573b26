/*
 * Finds a command's handler by exact name in a constant table and awaits it, giving back its JSON
 * value or its error. The handlers are thin coroutines that bring differing command signatures to
 * the table's single one, taking from the node the chain, address or services that a command works
 * on. run() and is_node_command() use the same lookup, so a name is known to both or to neither.
 * The read-only list is a separate set of names that run() does not consult; it also holds names
 * that are absent from the table.
 */
#include "node/api/commands/run.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "node/api/commands/check_commands.hpp"
#include "node/api/commands/download_commands.hpp"
#include "node/api/commands/key_commands.hpp"
#include "node/api/commands/order_commands.hpp"
#include "node/api/commands/transfer_commands.hpp"
#include "node/api/views/compensations.hpp"
#include "node/api/views/market.hpp"
#include "node/app/node.hpp"
#include "node/app/services.hpp"
#include "node/features/market_data/service.hpp"
#include "node/features/metamask_bridge/service.hpp"

namespace velnar::node::api::commands {

namespace {

using SinkPtr = std::shared_ptr<events::EventSink>;
using json = nlohmann::json;
using Handler = Task<Result<json>> (*)(NodePtr, SinkPtr, Argument);

// A node can be without a renter. The downloads member then keeps its default value and the
// follow-up is built from a null pointer, while the data folder is filled in either way. The
// result is built anew for each download command, so it reflects the node at that moment.
DownloadDeps download_deps(const app::Node& node) {
  DownloadDeps deps;
  if (node.renter) {
    deps.downloads = node.renter->downloads();
  }
  deps.data_dir = node.config.data_dir;
  deps.followup = provider_check_followup(node.renter ? node.renter->retrieval_challenges() : nullptr);
  return deps;
}

// Adapters from the commands' own signatures to the table's. Each takes its
// arguments by value: the coroutine frame owns them.

Task<Result<json>> h_create_wallet(NodePtr n, SinkPtr, Argument a) { co_return co_await create_wallet(n, std::move(a)); }
Task<Result<json>> h_import_wallet(NodePtr n, SinkPtr, Argument a) { co_return co_await import_wallet(n, std::move(a)); }
Task<Result<json>> h_unlock_wallet(NodePtr n, SinkPtr, Argument a) { co_return co_await unlock_wallet(n, std::move(a)); }
Task<Result<json>> h_confirm_backup(NodePtr n, SinkPtr, Argument a) {
  co_return co_await confirm_backup(n, std::move(a));
}
Task<Result<json>> h_create_files_key(NodePtr n, SinkPtr, Argument a) {
  co_return co_await create_files_key(n, std::move(a));
}
Task<Result<json>> h_import_files_key(NodePtr n, SinkPtr, Argument a) {
  co_return co_await import_files_key(n, std::move(a));
}
// Passes the event sink on, as h_download_file does; the other handlers drop theirs. The caller's
// argument is ignored, so whatever JSON comes with this command has no effect.
Task<Result<json>> h_connect_metamask(NodePtr n, SinkPtr s, Argument) {
  co_return co_await connect_metamask(n, std::move(s), KeyCommandOptions{});
}
Task<Result<json>> h_finish_onboarding(NodePtr n, SinkPtr, Argument) { co_return co_await finish_onboarding(n); }
Task<Result<json>> h_get_wallet(NodePtr n, SinkPtr, Argument) { co_return co_await get_wallet(n); }
Task<Result<json>> h_get_status(NodePtr n, SinkPtr, Argument) { co_return co_await get_status(n); }
// A plain call with no co_await: once the coroutine runs, it goes through to its answer without
// suspending, and its thread is held for as long as open_url takes. pick_upload_source and
// open_download_folder are called the same way.
Task<Result<json>> h_open_url(NodePtr, SinkPtr, Argument a) { co_return open_url(KeyCommandOptions{}, a); }
Task<Result<json>> h_pick_upload_source(NodePtr, SinkPtr, Argument) { co_return pick_upload_source(); }

Task<Result<json>> h_quote_order(NodePtr n, SinkPtr, Argument a) { co_return co_await quote_order(n, std::move(a)); }
Task<Result<json>> h_inspect_upload(NodePtr n, SinkPtr, Argument a) {
  co_return co_await inspect_upload(n, std::move(a));
}
Task<Result<json>> h_start_upload(NodePtr n, SinkPtr, Argument a) { co_return co_await start_upload(n, std::move(a)); }
Task<Result<json>> h_place_order_file(NodePtr n, SinkPtr, Argument a) {
  co_return co_await place_order_file(n, std::move(a));
}
Task<Result<json>> h_cancel_upload(NodePtr n, SinkPtr, Argument a) { co_return co_await cancel_upload(n, std::move(a)); }
Task<Result<json>> h_retry_upload(NodePtr n, SinkPtr, Argument a) { co_return co_await retry_upload(n, std::move(a)); }
Task<Result<json>> h_remove_upload(NodePtr n, SinkPtr, Argument a) { co_return co_await remove_upload(n, std::move(a)); }
Task<Result<json>> h_list_files(NodePtr n, SinkPtr, Argument a) { co_return co_await list_files(n, std::move(a)); }
Task<Result<json>> h_cancel_order(NodePtr n, SinkPtr, Argument a) { co_return co_await cancel_order(n, std::move(a)); }
Task<Result<json>> h_mark_public(NodePtr n, SinkPtr, Argument a) { co_return co_await mark_public(n, std::move(a)); }

Task<Result<json>> h_download_file(NodePtr n, SinkPtr s, Argument a) {
  co_return co_await download_file(download_deps(*n), std::move(s), std::move(a));
}
Task<Result<json>> h_download_wait(NodePtr n, SinkPtr, Argument a) {
  co_return co_await download_wait(download_deps(*n), std::move(a));
}
// The function that opens the folder is handed in as an argument, so the choice of opener is made
// here and not inside the command.
Task<Result<json>> h_open_download_folder(NodePtr n, SinkPtr, Argument a) {
  co_return open_download_folder(n->config.data_dir, a, metamask_bridge::open_in_system_browser);
}

// ---- Renter checks ----
Task<Result<json>> h_check_provider(NodePtr n, SinkPtr, Argument a) { co_return co_await check_provider(check_deps(*n), std::move(a)); }
Task<Result<json>> h_claim_compensation(NodePtr n, SinkPtr, Argument a) {
  co_return co_await claim_compensation(check_deps(*n), std::move(a));
}
Task<Result<json>> h_list_retrieval_challenges(NodePtr n, SinkPtr, Argument a) {
  co_return co_await list_retrieval_challenges(check_deps(*n), std::move(a));
}
Task<Result<json>> h_list_compensations(NodePtr n, SinkPtr, Argument) { co_return co_await views::compensations(n); }

Task<Result<json>> h_get_order_book(NodePtr n, SinkPtr, Argument) { co_return co_await views::order_book(n); }
// Builds its JSON here, where the other market handlers return what a views function made. A
// failed price_history() ends the coroutine with that error before any output exists.
Task<Result<json>> h_get_price_history(NodePtr n, SinkPtr, Argument) {
  VELNAR_CO_TRY_ASSIGN(auto points, co_await n->market->price_history());
  // Starts as an explicit array because a default json value is null: an empty history must come
  // out as [] and not as null.
  json out = json::array();
  for (auto& p : points) {
    // The inner braces are key and value pairs, which the JSON library turns into an object, for
    // example {"at": ..., "price": ...}. The price can be moved out because points is local and
    // not read again.
    out.push_back(json{{"at", p.at}, {"price", std::move(p.price)}});
  }
  co_return out;
}
Task<Result<json>> h_get_kpis(NodePtr n, SinkPtr, Argument) { co_return co_await views::kpis(n); }
Task<Result<json>> h_get_network_params(NodePtr n, SinkPtr, Argument) { co_return co_await views::network_params(n); }
Task<Result<json>> h_list_wallet_activity(NodePtr n, SinkPtr, Argument) { co_return co_await views::wallet_activity(n); }

// Takes no wallet address, unlike the two handlers below: the account that pays is the one behind
// the sender attached to the chain. The chain is copied into the command, so the node's own stays
// as it is.
Task<Result<json>> h_send_token(NodePtr n, SinkPtr, Argument a) { co_return co_await send_token(n->chain, std::move(a)); }
// The active address is read when the handler runs and may be absent; estimate_send then answers
// Locked, but only after it has checked the request itself.
Task<Result<json>> h_estimate_send(NodePtr n, SinkPtr, Argument a) {
  co_return co_await estimate_send(n->chain, n->wallet->current_address(), std::move(a));
}
Task<Result<json>> h_faucet_zodi(NodePtr n, SinkPtr, Argument a) {
  co_return co_await faucet_zodi(n->chain, n->wallet->current_address(), std::move(a));
}

// The name is a view, so it must point at text that outlives the table; the string literals used
// below do.
struct Command {
  std::string_view name;
  Handler handler;
};

// A new command needs a handler, a row here and a higher count. Too many rows for the count do not
// compile. Too few leave rows with an empty name and a null handler, which find() reports just
// like an unknown command.
constexpr std::array<Command, 37> kCommands = {{
    {"create_wallet", h_create_wallet},
    {"import_wallet", h_import_wallet},
    {"unlock_wallet", h_unlock_wallet},
    {"confirm_backup", h_confirm_backup},
    {"create_files_key", h_create_files_key},
    {"import_files_key", h_import_files_key},
    {"connect_metamask", h_connect_metamask},
    {"finish_onboarding", h_finish_onboarding},
    {"get_wallet", h_get_wallet},
    {"get_status", h_get_status},
    {"open_url", h_open_url},
    {"pick_upload_source", h_pick_upload_source},
    {"quote_order", h_quote_order},
    {"inspect_upload", h_inspect_upload},
    {"start_upload", h_start_upload},
    {"place_order_file", h_place_order_file},
    {"cancel_upload", h_cancel_upload},
    {"retry_upload", h_retry_upload},
    {"remove_upload", h_remove_upload},
    {"list_files", h_list_files},
    {"cancel_order", h_cancel_order},
    {"mark_public", h_mark_public},
    {"download_file", h_download_file},
    {"download_wait", h_download_wait},
    {"open_download_folder", h_open_download_folder},
    {"check_provider", h_check_provider},
    {"get_order_book", h_get_order_book},
    {"get_price_history", h_get_price_history},
    {"get_kpis", h_get_kpis},
    {"get_network_params", h_get_network_params},
    {"list_wallet_activity", h_list_wallet_activity},
    {"send_token", h_send_token},
    {"estimate_send", h_estimate_send},
    {"faucet_zodi", h_faucet_zodi},
    {"list_compensations", h_list_compensations},
    {"claim_compensation", h_claim_compensation},
    {"list_retrieval_challenges", h_list_retrieval_challenges},
}};

// A name left out counts as changing the node, as download_wait and check_provider do. Keep the
// count equal to the number of names: a spare element would be an empty view, and is_read_only("")
// would then be true.
constexpr std::array<std::string_view, 20> kReadOnly = {
    "get_status",         "get_network_params", "get_kpis",        "get_order_book",
    "get_price_history",  "quote_order",        "inspect_upload",  "list_files",
    "list_compensations", "list_retrieval_challenges", "get_host_state", "list_disks",
    "preview_offer",      "list_host_contracts", "get_wallet",     "estimate_send",
    "list_wallet_activity", "open_url",         "pick_upload_source", "open_download_folder"};

// A linear scan that compares case and spaces exactly, so "Get_Status" is not found. If a name
// were listed twice, the first row would win. The null result is the sign for an unknown name, so
// no row may carry a null handler.
Handler find(std::string_view cmd) {
  for (const Command& c : kCommands) {
    if (c.name == cmd) {
      return c.handler;
    }
  }
  return nullptr;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame across the await,
// whatever the caller does with its own copies.
Task<Result<nlohmann::json>> run(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                 std::string cmd, Argument args) {
  const Handler handler = find(cmd);
  if (handler == nullptr) {
    co_return AppError::not_found("Unknown command: " + cmd + ".");
  }
  // Both the creation of the task and the await are inside the try, so a JSON exception is caught
  // whether it is thrown at the start or after a suspension. It becomes a Storage error with the
  // library's text; exceptions of other types pass through to the caller.
  try {
    // The node and sink move into the handler's own frame, which keeps them alive while the
    // command runs. Nothing below may use node, sink or args again.
    Task<Result<json>> command = handler(std::move(node), std::move(sink), std::move(args));
    Result<json> answer = co_await std::move(command);
    co_return answer;
  } catch (const nlohmann::json::exception& e) {
    // A result that the JSON writer could not take.
    co_return AppError::storage(e.what());
  }
}

bool is_node_command(std::string_view cmd) { return find(cmd) != nullptr; }

// An unknown name gives false, so a caller that trusts this answer treats it as a change.
bool is_read_only(std::string_view cmd) {
  for (std::string_view name : kReadOnly) {
    if (name == cmd) {
      return true;
    }
  }
  return false;
}

}  // namespace velnar::node::api::commands
