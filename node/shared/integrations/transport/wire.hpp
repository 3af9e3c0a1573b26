// The "velnar/1" peer protocol's header lines: Request and Response, their
// compact JSON form, line framing with its 65,537-byte limit, the hex32 text of
// 32-byte values and the error-code name a refusal carries (err_code).
// Plain values and stateless functions; a reader or writer belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/byte_stream.hpp"
#include "node/shared/integrations/transport/permits.hpp"

namespace velnar::node::transport {

// The protocol identifier (the QUIC connection's ALPN).
inline constexpr std::string_view kProtocol = "velnar/1";

// A header line holds at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 65'537;

// The five operations of a request, in their fixed order.
struct PutRequest {
  std::uint64_t order = 0;
  std::uint32_t slot = 0;
  std::uint64_t len = 0;
  friend bool operator==(const PutRequest&, const PutRequest&) = default;
};
struct GetRequest {
  std::uint64_t order = 0;
  std::uint32_t slot = 0;
  std::uint64_t check_leaf = 0;
  std::optional<ReadAuth> auth;
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};
struct SegmentRequest {
  std::uint64_t order = 0;
  std::uint32_t slot = 0;
  std::uint64_t start = 0;
  std::uint32_t count = 0;
  std::optional<ReadAuth> auth;
  friend bool operator==(const SegmentRequest&, const SegmentRequest&) = default;
};
struct ReceiptRequest {
  std::string owner;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  std::uint64_t points = 0;
  std::string signature;
  friend bool operator==(const ReceiptRequest&, const ReceiptRequest&) = default;
};
struct PingRequest {
  friend bool operator==(const PingRequest&, const PingRequest&) = default;
};

// The request header: one of the operations, tagged on the wire by "op".
struct Request {
  using Put = PutRequest;
  using Get = GetRequest;
  using Segment = SegmentRequest;
  using Receipt = ReceiptRequest;
  using Ping = PingRequest;

  std::variant<Put, Get, Segment, Receipt, Ping> op;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  bool ok = false;
  std::optional<std::string> err;                 // error-code name of a refusal
  std::optional<std::uint64_t> len;               // body bytes after the line
  std::optional<std::string> leaf;                // hex32
  std::optional<std::vector<std::string>> proof;  // hex32 each
  std::optional<std::string> data;                // "0x" and hex digits

  static Response accepted() { return Response{.ok = true}; }
  static Response refused(std::string code) { return Response{.ok = false, .err = std::move(code)}; }

  friend bool operator==(const Response&, const Response&) = default;
};

// The compact JSON text of a header, without the line feed. Network error when
// a text member is not valid UTF-8.
Result<std::string> encode(const Request& request);
Result<std::string> encode(const Response& response);

// Parses one header (the line without its line feed). Errors are the JSON
// reader's, for "Invalid request header: {}.".
core::JsonResult<Request> parse_request(std::string_view text);
core::JsonResult<Response> parse_response(std::string_view text);

// Writes the header and one line feed, repeating partial writes. Neither flushes
// nor ends the stream. Network error with the failure's text.
Task<Result<void>> write_line(ByteWriter& writer, const Request& request);
Task<Result<void>> write_line(ByteWriter& writer, const Response& response);

// Reads one header line through the 65,537-byte limit and parses it; bytes after
// the line feed stay in `reader` for the body. Network errors: the I/O error's
// text, "The request header is missing or too long.", "Invalid request header: {}."
// ("response" in read_response's texts).
Task<Result<Request>> read_request(BufferedReader& reader);
Task<Result<Response>> read_response(BufferedReader& reader);

// "0x" and 64 lower-case hex digits.
std::string hex32(const core::Bytes32& value);
// The 32 bytes of a hex32-like text: leading "0x" repeats dropped, digits of either
// case. Network errors "Expected hex data." and "Expected a 32-byte hex value.".
Result<core::Bytes32> parse_hex32(std::string_view text);
// "0x" and two lower-case hex digits per byte.
std::string hex_bytes(core::ByteView bytes);

// The ErrorCode name ("NOT_FOUND", ...) under which a refusal travels.
std::string err_code(const AppError& error);

}  // namespace velnar::node::transport
