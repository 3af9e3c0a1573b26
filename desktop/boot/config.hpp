// First-run configuration: config.json written from the deployment record
// compiled into the executable, and the relay-list URL taken from that record
// when the file has none. Synchronous and stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "node/config/config.hpp"

namespace velnar::desktop::boot {

inline constexpr std::string_view kBootTarget = "velnar_desktop::boot";

// The deployment record this executable was built with (JSON text).
std::string_view deployment_record();

// The record's relays_url when it is an http(s) URL, else the user's text
// saying why the build cannot find its relay list.
tl::expected<std::string, std::string> relays_url(const nlohmann::json& record);

// Loads config.json of `data_dir`, writing it first from `record` (JSON text)
// when it does not exist, and fills a missing relays_url from the record for
// this run only. The configuration, or one English failure text.
tl::expected<node::config::Config, std::string> load_config(const std::filesystem::path& data_dir,
                                                            std::string_view record);

}  // namespace velnar::desktop::boot
