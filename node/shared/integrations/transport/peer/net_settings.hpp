// NetSettings: what the peer endpoint takes from the node's settings file. A
// plain value, filled by the code that starts the endpoint.
#pragma once

#include <cstdint>

namespace velnar::node::transport {

struct NetSettings {
  // The UDP port the endpoint binds; 0: the system picks one.
  std::uint16_t iroh_port = 0;
  friend bool operator==(const NetSettings&, const NetSettings&) = default;
};

}  // namespace velnar::node::transport
