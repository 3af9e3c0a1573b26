#include "node/shared/http/json_rpc_client.hpp"

#include <cctype>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"

namespace velnar::node::http {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxMessage = 500;
constexpr std::size_t kMaxSnippet = 200;

// Endpoint texts go into one log line and a user sentence: no controls, bounded.
std::string clean(std::string_view s, std::size_t max) {
  std::string out;
  for (char c : s) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return out;
}

bool is_hex_data(const std::string& s) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
    return false;
  }
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Revert data as nodes send it: a hex string, or nested under "data" or
// "originalError.data" by some clients.
std::optional<std::string> revert_data(const json& data) {
  if (data.is_string()) {
    return data.get<std::string>();
  }
  if (data.is_object()) {
    if (auto it = data.find("data"); it != data.end() && it->is_string()) {
      return it->get<std::string>();
    }
    if (auto it = data.find("originalError"); it != data.end() && it->is_object()) {
      if (auto d = it->find("data"); d != it->end() && d->is_string()) {
        return d->get<std::string>();
      }
    }
  }
  return std::nullopt;
}

void replace_all(std::string& s, const std::string& what, std::string_view with) {
  if (what.empty()) {
    return;
  }
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string rpc_error_text(const json& error) {
  std::string text = "rpc error";
  if (auto it = error.find("code"); it != error.end() && it->is_number_integer()) {
    text += " " + std::to_string(it->get<std::int64_t>());
  }
  text += ": ";
  if (auto it = error.find("message"); it != error.end() && it->is_string()) {
    text += clean(it->get<std::string>(), kMaxMessage);
  } else {
    text += "no message";
  }
  if (auto it = error.find("data"); it != error.end() && !it->is_null()) {
    if (auto data = revert_data(*it); data && is_hex_data(*data)) {
      text += " (data " + lower(*data) + ")";
    } else if (data) {
      text += " (data " + clean(*data, kMaxMessage) + ")";
    } else {
      text += " (data " + clean(it->dump(), kMaxMessage) + ")";
    }
  }
  return text;
}

Result<JsonRpcClient> JsonRpcClient::create(std::string_view url, std::shared_ptr<HttpClient> http,
                                            JsonRpcOptions options) {
  VELNAR_TRY_ASSIGN(Url parsed, parse_url(url));
  auto state = std::make_shared<State>();
  state->url = std::move(parsed);
  state->url_text = std::string(url);
  state->http = std::move(http);
  state->options = std::move(options);
  return JsonRpcClient(std::move(state));
}

Task<Result<json>> JsonRpcClient::call_json(std::string method, json params, runtime::CancelToken token) const {
  auto state = state_;
  const std::uint64_t id = state->next_id.fetch_add(1, std::memory_order_relaxed);
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  RequestOptions options;
  options.timeout = state->options.timeout;
  options.body_limit = state->options.body_limit;
  Headers headers = state->options.headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "application/json");
  auto sent = co_await state->http->post(state->url_text, request.dump(), std::move(headers), std::move(token), options);
  if (!sent) {
    const AppError& e = sent.error();
    if (e.kind() == AppError::Kind::Rule || e.kind() == AppError::Kind::Invalid) {
      co_return e;
    }
    co_return AppError::chain(e.text());
  }
  const HttpResponse& response = *sent;
  const std::string origin = state->url.origin();
  // The endpoint is outside the node: read strictly, so that a repeated key
  // or nesting deep enough to exhaust the stack in a later copy is refused here.
  auto parsed = core::parse_json_nlohmann(response.body);
  json body = parsed ? std::move(*parsed) : json(json::value_t::discarded);
  const bool ok_status = response.status >= 200 && response.status < 300;
  if (!ok_status) {
    // Many providers answer a JSON-RPC error with a 4xx or 5xx status.
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
      co_return AppError::chain(rpc_error_text(body["error"]) + " (http status " + std::to_string(response.status) +
                                ")");
    }
    std::string text = origin + ": http status " + std::to_string(response.status);
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
    if (!reason.empty() && reason != "<unknown-status>") {
      text += " (" + std::string(reason) + ")";
    }
    std::string snippet = clean(response.body, kMaxSnippet);
    // An error page may echo the request line: keep the secret parts out.
    replace_all(snippet, state->url.user_info, "...");
    if (state->url.target.size() > 1) {
      replace_all(snippet, state->url.target, "/...");
    }
    if (!snippet.empty()) {
      text += ": " + snippet;
    }
    co_return AppError::chain(text);
  }
  if (!parsed) {
    co_return AppError::chain(origin + ": malformed json-rpc response (" + parsed.error().display() + ")");
  }
  if (!body.is_object()) {
    co_return AppError::chain(origin + ": malformed json-rpc response (not a JSON object)");
  }
  auto id_it = body.find("id");
  if (id_it == body.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() != id) {
    // A null id comes with errors the endpoint could not tie to the request.
    if (!(id_it != body.end() && id_it->is_null() && body.contains("error"))) {
      co_return AppError::chain(origin + ": malformed json-rpc response (id does not match the request)");
    }
  }
  if (auto err = body.find("error"); err != body.end() && !err->is_null()) {
    if (!err->is_object()) {
      co_return AppError::chain(origin + ": malformed json-rpc response (error is not an object)");
    }
    co_return AppError::chain(rpc_error_text(*err));
  }
  auto result = body.find("result");
  if (result == body.end()) {
    co_return AppError::chain(origin + ": malformed json-rpc response (no result)");
  }
  co_return std::move(*result);
}

Task<Result<std::string>> JsonRpcClient::call(std::string method, std::string params_json,
                                              runtime::CancelToken token) const {
  json params = json::parse(params_json, nullptr, false);
  if (params.is_discarded() || !(params.is_array() || params.is_object())) {
    co_return AppError::invalid("json-rpc params must be a JSON array or object");
  }
  auto result = co_await call_json(std::move(method), std::move(params), std::move(token));
  if (!result) {
    co_return result.error();
  }
  co_return result->dump();
}

}  // namespace velnar::node::http
