// Named points of the upload path at which a test may end the process, to
// show that a kill at any of them loses no paid order: "broadcast" and
// "metamask_hash" (the placement left the wallet, its hash is not stored
// yet), "hash_stored" and "record_order" (inside the recording). No hook is
// set outside such tests. Set the hook before any upload runs.
#pragma once

#include <string_view>

namespace velnar::node::orders {

using PointHook = void (*)(std::string_view point);

void set_point_hook(PointHook hook);
// Calls the hook, when one is set, with `point`.
void reach_point(std::string_view point);

}  // namespace velnar::node::orders
