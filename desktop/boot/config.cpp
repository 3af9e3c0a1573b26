/*
 * Produces the node's configuration for a data folder, creating config.json from a deployment
 * record on the first run. The record is turned into a JSON document, parsed and validated by the
 * node's own config code, and saved only when all of that succeeds. Both first and later runs then
 * load the file from disk, so they share one path. A relay URL missing from the file is taken from
 * the record in memory and not saved.
 */
#include "desktop/boot/config.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "node/shared/telemetry/log.hpp"

namespace velnar::desktop::boot {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used when the record has no chain_id, and compared with the final id to choose the polling
// interval.
constexpr std::uint64_t kDevnetChainId = 412346;

// Turns the JSON library's exception into a returned text, the form in which load_config reports
// its failures.
tl::expected<json, std::string> parse_record(std::string_view record) {
  try {
    return json::parse(record);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace

tl::expected<std::string, std::string> relays_url(const json& record) {
  // A record that is not an object, or a value that is not text, ends in the same message as a
  // missing field.
  auto it = record.is_object() ? record.find("relays_url") : record.end();
  if (it == record.end() || !it->is_string()) {
    return tl::unexpected(std::string(
        "This build has no relay list (relays_url was missing from deployments/*.json at build time). Rebuild the "
        "app with a deployment that has relays_url."));
  }
  const std::string url = it->get<std::string>();
  if (!node::config::is_http_url(url)) {
    return tl::unexpected("This build's relay list URL (relays_url) is not a URL yet: \"" + url +
                          "\". Rebuild the app with a deployment whose relays_url points to the Velnar relay server.");
  }
  return url;
}

tl::expected<node::config::Config, std::string> load_config(const fs::path& data_dir, std::string_view record) {
  const fs::path file = data_dir / "config.json";
  std::error_code ec;
  // Anything but "not there" counts as present; an unreadable file then fails in the load.
  const bool present = fs::symlink_status(file, ec).type() != fs::file_type::not_found;
  if (!present) {
    auto parsed = parse_record(record);
    if (!parsed) {
      return tl::unexpected(std::move(parsed).error());
    }
    const json& r = *parsed;
    // The returned pointer leads into `parsed`, so it must not outlive this block. A value of
    // another type counts as absent.
    auto text_of = [&r](const char* key) -> const json* {
      auto it = r.is_object() ? r.find(key) : r.end();
      return it != r.end() && it->is_string() ? &*it : nullptr;
    };
    // A negative number, a fraction or a quoted number also gives nullopt, so the caller's default
    // applies.
    auto unsigned_of = [&r](const char* key) -> std::optional<std::uint64_t> {
      auto it = r.is_object() ? r.find(key) : r.end();
      if (it != r.end() && it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
      }
      return std::nullopt;
    };
    const json* market = text_of("market");
    const json* zodi = text_of("zodi");
    if (market == nullptr || zodi == nullptr) {
      return tl::unexpected("This build has no contract deployment (deployments/*.json was missing at build time). "
                            "Rebuild the app after deploying the contracts, or write " +
                            file.string() + " by hand (same format as `velnar init`).");
    }
    const std::uint64_t chain_id = unsigned_of("chain_id").value_or(kDevnetChainId);
    auto relays = relays_url(r);
    if (!relays) {
      return tl::unexpected(std::move(relays).error());
    }
    const json* rpc = text_of("rpc_url");
    const json* rwa = text_of("rwa");
    const json* verifier = text_of("verifier_kind");
    // Only the exact text "mock" selects the mock prover; "Mock " gives native. Chain 421614 is
    // polled every 4000 ms, the devnet every 1000 ms.
    json doc = {
        {"chain",
         {{"rpc_url", rpc != nullptr ? *rpc : json("http://localhost:8547")},
          {"chain_id", chain_id},
          {"market", *market},
          {"zodi", *zodi},
          {"rwa", rwa != nullptr ? *rwa : json(nullptr)},
          {"start_block", unsigned_of("start_block").value_or(0)},
          {"poll_ms", chain_id == kDevnetChainId ? 1000 : 4000}}},
        {"roles", {{"renter", true}, {"provider", false}}},
        {"network", {{"relays_url", *relays}}},
        {"prover", {{"mode", verifier != nullptr && *verifier == "mock" ? "mock" : "native"}}},
    };
    auto config = node::config::config_from_json_value(doc);
    if (!config) {
      return tl::unexpected("embedded deployment is invalid: " + config.error().display());
    }
    // save() takes no path, so the folder has to be set before it. Validation comes first because
    // a saved file would make the next run skip this whole block.
    config->data_dir = data_dir;
    if (auto valid = config->validate(); !valid) {
      return tl::unexpected(valid.error().display());
    }
    if (auto saved = config->save(); !saved) {
      return tl::unexpected(saved.error().display());
    }
    node::log::info(kBootTarget, "đã tạo config.json từ deployment nhúng", {{"dir", data_dir.string()}});
  }
  auto loaded = node::config::Config::load(data_dir);
  if (!loaded) {
    return tl::unexpected(loaded.error().display());
  }
  // The record is parsed here only when the file lacks the URL, so a file with its own URL loads
  // even beside an unreadable record.
  if (!loaded->network.relays_url) {
    auto parsed = parse_record(record);
    if (!parsed) {
      return tl::unexpected(std::move(parsed).error());
    }
    auto relays = relays_url(*parsed);
    if (!relays) {
      return tl::unexpected(std::move(relays).error());
    }
    loaded->network.relays_url = std::move(*relays);
  }
  return std::move(*loaded);
}

}  // namespace velnar::desktop::boot
