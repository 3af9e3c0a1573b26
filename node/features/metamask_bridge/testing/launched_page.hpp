// What a bridge opener was handed, as the tests read it. Stateless.
#pragma once

#include <optional>
#include <string>

namespace velnar::node::metamask_bridge::testing {

// The page address itself, or the address the redirect file at that path
// sends the browser to (by its refresh and its script alike); none when the
// file cannot be read or its two ways disagree.
std::optional<std::string> page_address(const std::string& launched);

}  // namespace velnar::node::metamask_bridge::testing
