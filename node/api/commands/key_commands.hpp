// The wallet, key and onboarding commands: create, import, unlock and connect
// the wallet, the MetaMask user's files phrase, the backup test, the end of
// onboarding, the wallet and status views, and the two interface helpers
// open_url and pick_upload_source. Stateless; safe to run any number at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "node/api/commands/argument.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::node::api::commands {

using NodePtr = std::shared_ptr<app::Node>;

inline constexpr std::chrono::seconds kMetamaskWait{300};

// Shows a link in the system browser without waiting for it.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

// The seams of the key commands; the defaults are the production values.
struct KeyCommandOptions {
  // Null: the system browser (an argv launch, no shell).
  UrlOpener opener;
  // How long a MetaMask connection job waits for the page's answer.
  std::chrono::steady_clock::duration metamask_wait = kMetamaskWait;
};

Task<Result<nlohmann::json>> create_wallet(NodePtr node, Argument args);
Task<Result<nlohmann::json>> import_wallet(NodePtr node, Argument args);
Task<Result<nlohmann::json>> unlock_wallet(NodePtr node, Argument args);
Task<Result<nlohmann::json>> confirm_backup(NodePtr node, Argument args);
Task<Result<nlohmann::json>> create_files_key(NodePtr node, Argument args);
Task<Result<nlohmann::json>> import_files_key(NodePtr node, Argument args);
// Opens a connect request on the bridge, shows its page (a failed launch is
// ignored), starts the free-standing MetaMask connection job and answers
// {bridge_url} at once. NOT_READY while the control port is not open.
Task<Result<nlohmann::json>> connect_metamask(NodePtr node, std::shared_ptr<events::EventSink> sink,
                                              KeyCommandOptions options = {});
Task<Result<nlohmann::json>> finish_onboarding(NodePtr node);
Task<Result<nlohmann::json>> get_wallet(NodePtr node);
Task<Result<nlohmann::json>> get_status(NodePtr node);
// Hands an "https://" link without white space or control characters to the
// opener and answers null; Invalid "Only https links can be opened." otherwise,
// Storage with the system's text when the launch fails.
Result<nlohmann::json> open_url(const KeyCommandOptions& options, const Argument& args);
// Always NOT_READY "The file picker is only available in the desktop app.".
Result<nlohmann::json> pick_upload_source();

}  // namespace velnar::node::api::commands
