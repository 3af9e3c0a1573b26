/*
 * Turns shard requests and responses into single lines of JSON and back, and converts 32-byte
 * values to and from hex. A write goes from encode() through dump() to write_text_line(); a read
 * goes from read_raw_line() through read_header() to parse_request() or parse_response(), which
 * check the syntax first and the fields second. Reading consumes nothing past the line feed, so
 * whatever follows a header stays in the BufferedReader. Failures come back as results: JsonError
 * from the parsers, AppError from the stream functions.
 */
#include "node/shared/integrations/transport/wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

namespace velnar::node::transport {

namespace {

using core::JsonError;
using core::JsonResult;
using core::JsonValue;
using core::ObjectReader;

// Serves just the message for an unknown op; the names accepted are those compared in
// request_from, so a new op has to be added in both places.
constexpr std::array<std::string_view, 5> kOps = {"put", "get", "segment", "receipt", "ping"};

template <typename T>
JsonResult<Request> finish(ObjectReader& r, T op) {
  // The field reads in request_from are not checked one by one; a failure among them surfaces
  // here, so no Request is built from a bad object.
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return Request{std::move(op)};
}

JsonResult<Request> request_from(const JsonValue& v) {
  if (!v.is_object()) {
    return tl::unexpected(core::invalid_type(v, "internally tagged enum Request"));
  }
  const JsonValue* op = v.find("op");
  if (op == nullptr) {
    return tl::unexpected(JsonError::at("missing field `op`", v.end()));
  }
  if (!op->is_string()) {
    return tl::unexpected(core::invalid_type(*op, "variant identifier"));
  }
  const std::string& name = op->text();
  if (name == "put") {
    // The number is the count of fields read besides op, here order, slot and len; it has to
    // follow when a field is added.
    ObjectReader r(v, "struct variant Request::Put", 3);
    Request::Put p;
    p.order = r.required<std::uint64_t>("order");
    p.slot = r.required<std::uint32_t>("slot");
    p.len = r.required<std::uint64_t>("len");
    return finish(r, std::move(p));
  }
  if (name == "get") {
    ObjectReader r(v, "struct variant Request::Get", 4);
    Request::Get g;
    g.order = r.required<std::uint64_t>("order");
    g.slot = r.required<std::uint32_t>("slot");
    g.check_leaf = r.required<std::uint64_t>("check_leaf");
    g.auth = r.nullable<ReadAuth>("auth");
    return finish(r, std::move(g));
  }
  if (name == "segment") {
    ObjectReader r(v, "struct variant Request::Segment", 5);
    Request::Segment s;
    s.order = r.required<std::uint64_t>("order");
    s.slot = r.required<std::uint32_t>("slot");
    s.start = r.required<std::uint64_t>("start");
    s.count = r.required<std::uint32_t>("count");
    s.auth = r.nullable<ReadAuth>("auth");
    return finish(r, std::move(s));
  }
  if (name == "receipt") {
    ObjectReader r(v, "struct variant Request::Receipt", 5);
    Request::Receipt rc;
    rc.owner = r.required<std::string>("owner");
    rc.period = r.required<std::uint64_t>("period");
    rc.step = r.required<std::uint64_t>("step");
    rc.points = r.required<std::uint64_t>("points");
    rc.signature = r.required<std::string>("signature");
    return finish(r, std::move(rc));
  }
  if (name == "ping") {
    ObjectReader r(v, "struct variant Request::Ping", 0);
    return finish(r, Request::Ping{});
  }
  return tl::unexpected(JsonError::at(core::unknown_variant(name, kOps), op->end()));
}

JsonResult<Response> response_from(const JsonValue& v) {
  ObjectReader r(v, "struct Response", 6);
  Response out;
  out.ok = r.required<bool>("ok");
  out.err = r.nullable<std::string>("err");
  out.len = r.nullable<std::uint64_t>("len");
  out.leaf = r.nullable<std::string>("leaf");
  out.proof = r.nullable<std::vector<std::string>>("proof");
  out.data = r.nullable<std::string>("data");
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return out;
}

void put_auth(nlohmann::ordered_json& j, const std::optional<ReadAuth>& auth) {
  // Without auth the key is left out altogether instead of being written as null.
  if (auth) {
    nlohmann::ordered_json a;
    a["owner"] = auth->owner;
    a["expiry"] = auth->expiry;
    a["sig"] = auth->sig;
    j["auth"] = std::move(a);
  }
}

Result<std::string> dump(const nlohmann::ordered_json& j) {
  // dump() throws on a string that is not valid UTF-8, for example in owner or err; the catch
  // turns that into a result, as the callers expect.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return AppError::network(e.what());
  }
}

Task<Result<void>> write_text_line(ByteWriter& writer, Result<std::string> text) {
  // Takes the encoding result unopened so that both write_line overloads share this check; after a
  // failed encoding nothing reaches the writer.
  if (!text) {
    co_return tl::unexpected(std::move(text).error());
  }
  std::string line = std::move(*text);
  // dump() escapes line feeds inside strings, so this is the only one in the line and marks its
  // end.
  line.push_back('\n');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  IoResult<void> written = co_await write_all(writer, bytes);
  if (!written) {
    co_return AppError::network(written.error().display());
  }
  co_return Result<void>();
}

// Reads up to and including the first line feed, taking at most kMaxLineBytes.
// None when the stream ended or the limit came first without a line feed.
Task<Result<std::optional<std::string>>> read_raw_line(BufferedReader& reader) {
  std::string line;
  bool ended_with_lf = false;
  while (line.size() < kMaxLineBytes) {
    IoResult<std::span<const std::uint8_t>> avail = co_await reader.fill_buf();
    if (!avail) {
      co_return AppError::network(avail.error().display());
    }
    if (avail->empty()) {
      break;
    }
    // Caps the search at what the limit still allows. With 10 bytes left and 50 buffered, room is
    // 10; a line feed at index 4 gives take = 5, and the other 45 bytes stay in the reader.
    // Without a line feed all 10 are taken and the loop ends at the limit.
    const std::size_t room = std::min(avail->size(), kMaxLineBytes - line.size());
    const auto* begin = avail->data();
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', room));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - begin) + 1 : room;
    line.append(reinterpret_cast<const char*>(begin), take);
    reader.consume(take);
    if (lf != nullptr) {
      ended_with_lf = true;
      break;
    }
  }
  // The bytes of an unfinished line are already consumed by now, so the caller cannot read them
  // again.
  if (!ended_with_lf) {
    co_return std::optional<std::string>();
  }
  line.pop_back();
  co_return std::optional<std::string>(std::move(line));
}

// The view in what must outlive the wait for the line; the callers pass string literals. A missing
// line and a malformed one give different messages, while a stream error passes through unchanged.
template <typename T>
Task<Result<T>> read_header(BufferedReader& reader, std::string_view what,
                            JsonResult<T> (*parse)(std::string_view)) {
  Result<std::optional<std::string>> line = co_await read_raw_line(reader);
  if (!line) {
    co_return tl::unexpected(std::move(line).error());
  }
  if (!line->has_value()) {
    co_return AppError::network("The " + std::string(what) + " header is missing or too long.");
  }
  JsonResult<T> parsed = parse(**line);
  if (!parsed) {
    co_return AppError::network("Invalid " + std::string(what) + " header: " + parsed.error().display() + ".");
  }
  co_return std::move(*parsed);
}

// Upper case is accepted here although hex_bytes writes lower case; -1 marks a character that is
// no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

Result<std::string> encode(const Request& request) {
  nlohmann::ordered_json j;
  std::visit(
      [&j](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Request::Put>) {
          j["op"] = "put";
          j["order"] = op.order;
          j["slot"] = op.slot;
          j["len"] = op.len;
        } else if constexpr (std::is_same_v<T, Request::Get>) {
          j["op"] = "get";
          j["order"] = op.order;
          j["slot"] = op.slot;
          j["check_leaf"] = op.check_leaf;
          put_auth(j, op.auth);
        } else if constexpr (std::is_same_v<T, Request::Segment>) {
          j["op"] = "segment";
          j["order"] = op.order;
          j["slot"] = op.slot;
          j["start"] = op.start;
          j["count"] = op.count;
          put_auth(j, op.auth);
        } else if constexpr (std::is_same_v<T, Request::Receipt>) {
          j["op"] = "receipt";
          j["owner"] = op.owner;
          j["period"] = op.period;
          j["step"] = op.step;
          j["points"] = op.points;
          j["signature"] = op.signature;
        } else {
          // Reached by whatever the branches above do not name: a new alternative would be sent as
          // a ping until it has a branch of its own.
          j["op"] = "ping";
        }
      },
      request.op);
  return dump(j);
}

Result<std::string> encode(const Response& response) {
  nlohmann::ordered_json j;
  // ok is written in each response; the optional fields appear only when set, so a bare success is
  // {"ok":true}.
  j["ok"] = response.ok;
  if (response.err) {
    j["err"] = *response.err;
  }
  if (response.len) {
    j["len"] = *response.len;
  }
  if (response.leaf) {
    j["leaf"] = *response.leaf;
  }
  if (response.proof) {
    j["proof"] = *response.proof;
  }
  if (response.data) {
    j["data"] = *response.data;
  }
  return dump(j);
}

JsonResult<Request> parse_request(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v) {
    return tl::unexpected(std::move(v).error());
  }
  return request_from(*v);
}

JsonResult<Response> parse_response(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v) {
    return tl::unexpected(std::move(v).error());
  }
  return response_from(*v);
}

Task<Result<void>> write_line(ByteWriter& writer, const Request& request) {
  Result<std::string> text = encode(request);
  Result<void> r = co_await write_text_line(writer, std::move(text));
  co_return r;
}

Task<Result<void>> write_line(ByteWriter& writer, const Response& response) {
  Result<std::string> text = encode(response);
  Result<void> r = co_await write_text_line(writer, std::move(text));
  co_return r;
}

Task<Result<Request>> read_request(BufferedReader& reader) {
  Result<Request> r = co_await read_header<Request>(reader, "request", &parse_request);
  co_return r;
}

Task<Result<Response>> read_response(BufferedReader& reader) {
  Result<Response> r = co_await read_header<Response>(reader, "response", &parse_response);
  co_return r;
}

std::string hex32(const core::Bytes32& value) { return hex_bytes(value); }

std::string hex_bytes(core::ByteView bytes) {
  std::string out;
  // Two characters of prefix and two digits per byte: 32 bytes make 66. The high half comes first,
  // so the byte 0xAF gives 'a' (10) and then 'f' (15).
  out.reserve(2 + 2 * bytes.size());
  out += "0x";
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

Result<core::Bytes32> parse_hex32(std::string_view text) {
  // Strips repeated prefixes too, so "0x0x12" leaves "12"; text without a prefix is taken as it
  // is.
  while (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  // An even length keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) {
    return AppError::network("Expected hex data.");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return AppError::network("Expected hex data.");
    }
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // Empty text gets this far with zero bytes and is refused here; exactly 64 digits pass.
  if (bytes.size() != 32) {
    return AppError::network("Expected a 32-byte hex value.");
  }
  core::Bytes32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string err_code(const AppError& error) {
  // An error whose code has no name is reported as INTERNAL, so the result is never empty.
  const std::string_view name = code_json(error.code_for_peer());
  return name.empty() ? std::string("INTERNAL") : std::string(name);
}

}  // namespace velnar::node::transport
