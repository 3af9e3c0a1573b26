// raw_http: one HTTP/1.1 exchange over a fresh loopback connection with the
// request written byte for byte as given, so tests can forge headers and
// bodies that a client would not send. Async; for tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::http::testing {

struct RawReply {
  int status = 0;  // 0 when no answer could be read
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Sends `request` (the whole request text) to 127.0.0.1:`port` and reads one answer.
Task<RawReply> raw_exchange(std::uint16_t port, std::string request);

// A request text: method, target, then each "Name: value" line given, a
// Content-Length for the body, and the body.
std::string raw_request(std::string_view method, std::string_view target,
                        const std::map<std::string, std::string>& headers, std::string_view body = {});

}  // namespace velnar::node::api::http::testing
