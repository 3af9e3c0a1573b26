/*
 * Turns request JSON into calls on the node's key service, bridge and database, and turns their
 * results back into JSON. The commands that take a password or recovery words follow one path:
 * parse the argument, put a Wiper over the strings, hand copies to `node->keys`, then build the
 * answer. A failed step ends the command early with its error, and the Wiper still runs.
 * connect_metamask differs: it answers at once and leaves a detached job that owns its inputs and
 * changes the wallet later. Nothing is kept here between calls.
 */
#include "node/api/commands/key_commands.hpp"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "node/api/commands/metamask_job.hpp"
#include "node/api/commands/parse.hpp"
#include "node/api/commands/requests.hpp"
#include "node/api/events/event_sink.hpp"
#include "node/api/views/status.hpp"
#include "node/api/views/wallet_info.hpp"
#include "node/app/node.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/features/wallet/secret_bytes.hpp"
#include "node/shared/db/kv.hpp"

namespace velnar::node::api::commands {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOnboardedKey = "onboarded";

// Runs `job`, keeping the page shown for it (and its redirect file) until it ends.
Task<void> showing_while([[maybe_unused]] metamask_bridge::ShownPage page, Task<void> job) {
  // `page` is a by-value parameter, so the coroutine frame owns it and cannot release it before
  // this await has finished.
  co_await std::move(job);
}

// {confirm_indices, recovery_phrase}; positions stay 1-based.
nlohmann::json phrase_json(const keys::CreatedPhrase& phrase) {
  nlohmann::json indices = nlohmann::json::array();
  for (const std::uint8_t i : phrase.confirm_indices) {
    indices.push_back(i);
  }
  // Two pairs that each start with a string make nlohmann build an object here, not an array of
  // arrays.
  return nlohmann::json{{"confirm_indices", std::move(indices)}, {"recovery_phrase", phrase.recovery_phrase}};
}

// Wipes a request's secrets when the command ends, whichever way.
class Wiper {
 public:
  // Holds bare pointers, so declare it after the strings it covers: locals die in reverse order,
  // and the wipe then runs while they still exist.
  explicit Wiper(std::vector<std::string*> texts) : texts_(std::move(texts)) {}
  // A copy would wipe the same strings when it died, possibly while the command still needs them.
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;
  ~Wiper() {
    for (std::string* t : texts_) {
      wallet::wipe(*t);
    }
  }

 private:
  std::vector<std::string*> texts_;
};

// The pointers aim into the vector's own elements. Adding or removing words afterwards could leave
// them dangling, so callers must keep the vector's size fixed while a Wiper uses them.
std::vector<std::string*> pointers(std::vector<std::string>& words) {
  std::vector<std::string*> out;
  for (std::string& w : words) {
    out.push_back(&w);
  }
  return out;
}

}  // namespace

Task<Result<nlohmann::json>> create_wallet(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(CreateWalletReq req, commands::req<CreateWalletReq>(args));
  Wiper wipe({&req.password});
  // The service gets a copy to consume. Moving `req.password` itself would leave the Wiper
  // pointing at a moved-from string instead of the text it has to clear.
  std::string password = req.password;
  VELNAR_CO_TRY_ASSIGN(keys::CreatedWallet created, co_await node->keys->create_wallet(std::move(password), req.replace));
  nlohmann::json out = phrase_json(created.phrase);
  out["address"] = created.wallet.address;
  co_return out;
}

Task<Result<nlohmann::json>> import_wallet(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(ImportWalletReq req, commands::req<ImportWalletReq>(args));
  // An absent field becomes an empty list or string here; whether it was given is still read from
  // `req` below.
  std::vector<std::string> words = req.recovery_phrase.value_or(std::vector<std::string>{});
  std::string key = req.private_key.value_or(std::string());
  std::vector<std::string*> secrets = pointers(words);
  secrets.push_back(&key);
  secrets.push_back(&req.password);
  // The request's originals need wiping as well as the copies above, since both hold the secret
  // text.
  if (req.recovery_phrase) {
    for (std::string& w : *req.recovery_phrase) {
      secrets.push_back(&w);
    }
  }
  if (req.private_key) {
    secrets.push_back(&*req.private_key);
  }
  // Placed ahead of the first check, so a refused request has these strings wiped too.
  Wiper wipe(std::move(secrets));
  // Equal flags mean both or neither was given: true == true and false == false are refused, and
  // exactly one passes.
  if (req.recovery_phrase.has_value() == req.private_key.has_value()) {
    co_return AppError::invalid("Give either recovery_phrase or private_key, not both.");
  }
  std::string secret;
  if (req.recovery_phrase) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Joins with single spaces and none at the ends: "a", "b", "c" becomes "a b c". From here on
      // a phrase and a private key travel the same way, as one string.
      secret += (i > 0 ? " " : "") + words[i];
    }
  } else {
    secret = key;
  }
  // Checked here as well, so a short password never reaches the stores.
  VELNAR_CO_TRY(wallet::validate_password(req.password));
  wallet::ImportWalletDto dto(std::move(secret), req.password);
  VELNAR_CO_TRY(co_await node->keys->import_wallet(std::move(dto)));
  // Read after the import has succeeded, so the answer describes the wallet as it now stands.
  co_return co_await views::wallet_info(node);
}

Task<Result<nlohmann::json>> unlock_wallet(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(UnlockWalletReq req, commands::req<UnlockWalletReq>(args));
  Wiper wipe({&req.password});
  std::string password = req.password;
  VELNAR_CO_TRY(co_await node->keys->unlock(std::move(password)));
  co_return co_await views::wallet_info(node);
}

Task<Result<nlohmann::json>> confirm_backup(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(ConfirmBackupReq req, commands::req<ConfirmBackupReq>(args));
  Wiper wipe(pointers(req.words));
  // Checked before the service is asked, so a wrong count is an error, while three words the
  // service turns down give a normal answer with `ok` false.
  if (req.words.size() != 3) {
    co_return AppError::invalid("Type exactly the 3 words you were asked for, in order.");
  }
  std::vector<std::string> answers = req.words;
  VELNAR_CO_TRY_ASSIGN(const bool ok, co_await node->keys->confirm_backup(std::move(answers)));
  co_return nlohmann::json{{"ok", ok}};
}

Task<Result<nlohmann::json>> create_files_key(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(CreateFilesKeyReq req, commands::req<CreateFilesKeyReq>(args));
  Wiper wipe({&req.password});
  std::string password = req.password;
  VELNAR_CO_TRY_ASSIGN(keys::CreatedPhrase created,
                       co_await node->keys->create_files_key(std::move(password), req.replace));
  // Same shape as create_wallet's answer but without `address`.
  co_return phrase_json(created);
}

Task<Result<nlohmann::json>> import_files_key(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(ImportFilesKeyReq req, commands::req<ImportFilesKeyReq>(args));
  // Covers the words inside `req` itself; the vector is only copied from below, never resized, so
  // the pointers hold until the Wiper runs.
  std::vector<std::string*> secrets = pointers(req.recovery_phrase);
  secrets.push_back(&req.password);
  Wiper wipe(std::move(secrets));
  std::vector<std::string> phrase = req.recovery_phrase;
  std::string password = req.password;
  VELNAR_CO_TRY(co_await node->keys->import_files_key(std::move(phrase), std::move(password)));
  co_return nlohmann::json{{"ok", true}};
}

Task<Result<nlohmann::json>> connect_metamask(NodePtr node, std::shared_ptr<events::EventSink> sink,
                                              KeyCommandOptions options) {
  metamask_bridge::MetamaskConnect request{node->config.chain.chain_id};
  VELNAR_CO_TRY_ASSIGN(metamask_bridge::OpenedSession opened, node->bridge->open(request));
  const UrlOpener opener = options.opener ? options.opener : UrlOpener(metamask_bridge::open_in_system_browser);
  // The user can still open the page by hand: a failed launch is ignored.
  Result<metamask_bridge::ShownPage> shown = node->bridge->show(opened, opener);
  // A failed launch leaves an empty ShownPage, so the job below starts the same way in both cases.
  metamask_bridge::ShownPage page = shown ? std::move(*shown) : metamask_bridge::ShownPage{};
  auto executor = co_await asio::this_coro::executor;
  // Only the receiver is moved out of `opened`; its `url` stays intact for the answer. The page
  // had to be shown before this, while `opened` was whole.
  Task<void> job = metamask_job(std::move(opened.receiver), node, std::move(sink), options.metamask_wait);
  // Spawned on the caller's executor and not awaited, so the reply carrying the link is not held
  // up by a wait that lasts up to 300 seconds by default.
  asio::co_spawn(executor, showing_while(std::move(page), std::move(job)), asio::detached);
  co_return nlohmann::json{{"bridge_url", std::move(opened.url)}};
}

Task<Result<nlohmann::json>> finish_onboarding(NodePtr node) {
  // Must come before the write: if the keys are not ready, the command ends here and the onboarded
  // flag stays unset.
  VELNAR_CO_TRY(co_await node->keys->ensure_ready());
  std::string key(kOnboardedKey);
  VELNAR_CO_TRY(co_await db::kv_set(node->db, std::move(key), "1"));
  co_return co_await views::status(node);
}

Task<Result<nlohmann::json>> get_wallet(NodePtr node) { co_return co_await views::wallet_info(std::move(node)); }

Task<Result<nlohmann::json>> get_status(NodePtr node) { co_return co_await views::status(std::move(node)); }

Result<nlohmann::json> open_url(const KeyCommandOptions& options, const Argument& args) {
  VELNAR_TRY_ASSIGN(OpenUrlReq req, commands::req<OpenUrlReq>(args));
  // Only a plain https link reaches the launcher: no other scheme, and no
  // blank or control character that could split or disguise it.
  if (!req.url.starts_with("https://") || contains_space_or_control(req.url)) {
    return AppError::invalid("Only https links can be opened.");
  }
  // An empty std::function throws when called, so a null opener is replaced by the system browser
  // first.
  const UrlOpener opener = options.opener ? options.opener : UrlOpener(metamask_bridge::open_in_system_browser);
  Result<void> opened = opener(req.url);
  if (!opened) {
    // Whatever kind of error the opener returned, the caller sees a Storage error with the same
    // text.
    return AppError::storage(opened.error().text());
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> pick_upload_source() {
  return AppError::rule(ErrorCode::NotReady, "The file picker is only available in the desktop app.");
}

}  // namespace velnar::node::api::commands
