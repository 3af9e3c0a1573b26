/*
 * Turns what an opener received into a page address, taking an http address as it is and otherwise
 * reading the redirect file it names.
 */
#include "node/features/metamask_bridge/testing/launched_page.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace velnar::node::metamask_bridge::testing {

std::optional<std::string> page_address(const std::string& launched) {
  if (launched.starts_with("http://")) {
    return launched;
  }
  std::ifstream in(launched, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  static const std::regex refresh(R"re(<meta http-equiv="refresh" content="0; url=([^"]+)">)re");
  static const std::regex script(R"re(location\.replace\("([^"]+)"\))re");
  std::smatch by_refresh;
  std::smatch by_script;
  // Both forms must be present as well as equal, so a file that lost one of them also gives none.
  if (!std::regex_search(page, by_refresh, refresh) || !std::regex_search(page, by_script, script) ||
      by_refresh[1] != by_script[1]) {
    return std::nullopt;
  }
  return by_refresh[1].str();
}

}  // namespace velnar::node::metamask_bridge::testing
