// eventually(done, limit): polls `done` on the test's thread until it holds;
// false after `limit` (which only stops a broken test from hanging).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velnar::node::runtime::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velnar::node::runtime::testing
