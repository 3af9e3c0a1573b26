/*
 * Holds one process-wide hook in an atomic pointer; reach_point loads it once, so it calls the
 * very pointer it tested.
 */
#include "node/features/orders/kill_points.hpp"

#include <atomic>

namespace velnar::node::orders {
namespace {

std::atomic<PointHook> hook{nullptr};

}  // namespace

void set_point_hook(PointHook h) { hook.store(h, std::memory_order_release); }

void reach_point(std::string_view point) {
  if (PointHook h = hook.load(std::memory_order_acquire)) {
    h(point);
  }
}

}  // namespace velnar::node::orders
