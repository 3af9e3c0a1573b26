// The node's settings file `config.json`: the Config record with its
// defaults, the strict readers and the pretty writer, validation, and a
// crash-safe save. Stateless; Config is a plain value, read-only once the node
// has started. Concurrent saves of one folder must be serialised by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain_settings.hpp"
#include "node/shared/integrations/prover/prover_settings.hpp"
#include "node/shared/integrations/transport/peer/net_settings.hpp"

namespace velnar::node::config {

// "http://localhost:5173", "velnar-prover", "Ubuntu-24.04".
std::string default_web_url();
std::string default_prover_bin();
std::string default_distro();

// True for an absolute http or https URL (scheme in any case) with a
// non-empty host, by the WHATWG URL rules.
bool is_http_url(std::string_view text);

// The `chain` section: the chain client's settings, read from and written to
// the file; a ChainConfig is handed to the client as its ChainSettings.
struct ChainConfig : chain::ChainSettings {
  ChainConfig() = default;
  ChainConfig(chain::ChainSettings settings)  // NOLINT(google-explicit-constructor)
      : chain::ChainSettings(std::move(settings)) {}
  friend bool operator==(const ChainConfig&, const ChainConfig&) = default;
};

// Default-constructed: the value of a missing `roles` key (no role). A `roles`
// object without `renter` reads as renter true.
struct Roles {
  bool renter = false;
  bool provider = false;
  friend bool operator==(const Roles&, const Roles&) = default;
};

struct ProviderConfig {
  std::filesystem::path storage_dir;
  std::uint64_t capacity_bytes = 0;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// The `network` section: the peer endpoint's settings and the relay list's
// address; a NetworkConfig is handed to the endpoint as its NetSettings.
struct NetworkConfig : transport::NetSettings {
  std::optional<std::string> relays_url;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

enum class ProverMode : std::uint8_t { Native, Wsl, Mock };

// "native", "wsl", "mock".
std::string_view prover_mode_name(ProverMode mode);

struct ProverConfig {
  ProverMode mode = ProverMode::Mock;
  std::string binary = default_prover_bin();
  std::string wsl_distro = default_distro();
  std::vector<std::string> prefix;
  friend bool operator==(const ProverConfig&, const ProverConfig&) = default;
};

// The prover's settings from the `prover` section: the mode as its kind, the
// program, distribution and prefix as they are.
prover::ProverSettings prover_settings(const ProverConfig& prover);

struct Config {
  ChainConfig chain;
  Roles roles;
  std::optional<ProviderConfig> provider;
  NetworkConfig network;
  ProverConfig prover;
  std::uint16_t control_port = 0;
  std::string web_url = default_web_url();
  // The data folder; never in the file.
  std::filesystem::path data_dir;

  // Reads `config.json` in `data_dir`, sets data_dir and validates. Errors
  // (variant Config): "Cannot read {path}: {error}.", "config.json is
  // invalid: {reader error at line L column C}.", or a validate sentence.
  static Result<Config> load(const std::filesystem::path& data_dir);

  // Writes this configuration as pretty JSON to `config.json` in data_dir
  // (created with its parents) through `config.json.tmp`, synced and renamed
  // over the old file; the file is owner-only. A folder or file failure is
  // variant Io (an existing config.json is then left as it was; a failed
  // rename leaves the temporary file); a path that is not UTF-8 is Config.
  Result<void> save() const;

  // data_dir / "node.db"; touches nothing on disk.
  std::filesystem::path db_path() const;

  // The checks in their fixed order; the first failure, variant Config.
  Result<void> validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// ---- Readers (data_dir is left empty) ----

// The whole text must be one Config object (or array), white space around it.
core::JsonResult<Config> config_from_json_text(std::string_view text);
// From a parsed nlohmann value (positions are then not reported).
core::JsonResult<Config> config_from_json_value(const nlohmann::json& value);

// Record readers over the position-annotated tree; also what read_json<T>
// finds for these types.
core::JsonResult<Config> json_read(const core::JsonValue& v, core::JsonTag<Config>);
core::JsonResult<ChainConfig> json_read(const core::JsonValue& v, core::JsonTag<ChainConfig>);
core::JsonResult<Roles> json_read(const core::JsonValue& v, core::JsonTag<Roles>);
core::JsonResult<ProviderConfig> json_read(const core::JsonValue& v, core::JsonTag<ProviderConfig>);
core::JsonResult<NetworkConfig> json_read(const core::JsonValue& v, core::JsonTag<NetworkConfig>);
core::JsonResult<ProverConfig> json_read(const core::JsonValue& v, core::JsonTag<ProverConfig>);
core::JsonResult<ProverMode> json_read(const core::JsonValue& v, core::JsonTag<ProverMode>);

// ---- Writers ----

// The mode as a JSON value: its text.
nlohmann::json to_json_value(ProverMode mode);

// Pretty JSON: two-space indent, keys in declaration order, no final newline.
// Fails (variant Config, "path contains invalid UTF-8 characters") when a
// storage_dir, or "string contains invalid UTF-8 characters" when another
// text, is not valid UTF-8.
Result<std::string> to_pretty_json(const Config& config);
Result<std::string> to_pretty_json(const ProviderConfig& provider);
Result<std::string> to_pretty_json(const ChainConfig& chain);
Result<std::string> to_pretty_json(const NetworkConfig& network);
Result<std::string> to_pretty_json(const ProverConfig& prover);
std::string to_pretty_json(const Roles& roles);

}  // namespace velnar::node::config
