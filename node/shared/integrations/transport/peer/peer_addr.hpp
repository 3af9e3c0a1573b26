// The peer address text: a node's endpoint address (id, relay URLs, direct UDP
// addresses) as compact JSON (write_addr_json), and parse_peer, which reads the
// texts hosts publish. Also `net`, which turns a failure into a Network error.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/quic/endpoint.hpp"

namespace velnar::node::transport {

// A Network error whose text is `error`'s display text; a Network AppError is
// passed on as it is.
template <typename E>
AppError net(const E& error) {
  return AppError::network(error.display());
}
inline AppError net(const AppError& error) {
  return error.kind() == AppError::Kind::Network ? error : AppError::network(error.display());
}

// Writes {"id":"<64 hex>","addrs":[...]} without blanks: relay addresses first in
// URL order, then IP addresses (IPv4 before IPv6, by address, then port). Network
// error when a relay URL is not valid UTF-8.
Result<std::string> write_addr_json(const quic::EndpointAddr& addr);

// Reads a peer address text: one JSON value, the endpoint address itself or an
// object holding it under "iroh". "id" is 64 lower-case hex digits or 52 base-32
// characters of either case and must be an Ed25519 public key; "addrs" holds
// objects with exactly one member "Relay", "Ip" or "Custom". Custom addresses
// are read and dropped (no custom transport is known). Network error with the
// JSON reader's message.
Result<quic::EndpointAddr> parse_peer(std::string_view text);

// Reads the "id" text of an endpoint address (either form).
core::JsonResult<NodeId> read_node_id(const core::JsonValue& value);

}  // namespace velnar::node::transport
