// The renter's services the node builds at start: the orders service over the
// node's chain client, peer endpoint and staging folder, the downloads, and the
// renter's checks (public read, retrieval challenges, the slashing watch),
// bundled as RenterServices. The bundle is set once when built and safe from
// any task.
#pragma once

#include "node/app/services.hpp"

namespace velnar::node::app {

// Builds the orders service with the node's chain client as its chain port,
// the peer endpoint as its shard sender and the context's staging folder; it
// only constructs (the staging folder is made when an upload needs it).
RenterBuilder renter_builder();

}  // namespace velnar::node::app
