/*
 * Builds an Argument from JSON made in code or from a caller's text, sorting the strict reader's
 * failures into null or a kept refusal.
 */
#include "node/api/commands/argument.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace velnar::node::api::commands {

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

Argument::Argument(const nlohmann::json& value) : read_(core::from_nlohmann(value)) {}

Argument Argument::from_text(std::string_view text) {
  if (blank(text)) {
    return Argument();
  }
  auto parsed = core::parse_json(text);
  if (!parsed) {
    // Limit None means the text is simply not JSON and reads as null; a repeated key or too deep
    // nesting keeps its error.
    if (parsed.error().limit == core::JsonLimit::None) {
      return Argument();
    }
    return refused(std::move(parsed).error());
  }
  return Argument(std::move(*parsed));
}

Argument Argument::refused(core::JsonError error) {
  Argument out;
  out.read_ = tl::unexpected(std::move(error));
  return out;
}

}  // namespace velnar::node::api::commands
