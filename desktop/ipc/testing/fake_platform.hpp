// Stand-ins for the window layer in the bridge's tests: a reply box that an
// invocation answers into, an event target that records or refuses, and a
// runner that records the commands it is given. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ipc/handler.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/ipc/webview_sink.hpp"
#include "node/app/node.hpp"

namespace velnar::desktop::ipc::testing {

// Collects the replies of any number of invocations.
class ReplyBox {
 public:
  std::function<void(Reply)> respond() {
    return [this](Reply r) {
      {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(r));
      }
      changed_.notify_all();
    };
  }
  // Waits until `count` replies are in (or `timeout` passed); the replies so far.
  std::vector<Reply> wait(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return replies_.size() >= count; });
    return replies_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
};

// The envelope of a non-rejected reply.
inline nlohmann::json parsed(const Reply& r) { return nlohmann::json::parse(r.text); }

class FakeTarget final : public EventTarget {
 public:
  std::optional<std::string> emit_to_pages(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    if (failure) {
      return failure;
    }
    events.emplace_back(std::string(name), payload);
    return std::nullopt;
  }
  std::mutex mutex_;
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// A runner that records each call and answers what `answer` says.
struct FakeRunner {
  struct Call {
    std::string cmd;
    nlohmann::json args;  // null for a refused argument
    bool had_sink = false;
    // The reader's refusal of the argument text, when it was refused.
    std::optional<std::string> refused;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::function<node::Result<nlohmann::json>(const std::string&)> answer = [](const std::string& cmd) {
    return node::Result<nlohmann::json>(nlohmann::json{{"cmd", cmd}});
  };

  std::vector<Call> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  Runner runner() {
    return [this](std::shared_ptr<node::app::Node>, std::shared_ptr<node::api::events::EventSink> sink,
                  std::string cmd, node::api::commands::Argument args) -> Task<node::Result<nlohmann::json>> {
      return run(this, std::move(sink), std::move(cmd), std::move(args));
    };
  }

 private:
  static Task<node::Result<nlohmann::json>> run(FakeRunner* self, std::shared_ptr<node::api::events::EventSink> sink,
                                                std::string cmd, node::api::commands::Argument args) {
    {
      std::lock_guard lock(self->mutex);
      Call call{cmd, nullptr, sink != nullptr, std::nullopt};
      if (args.read()) {
        call.args = core::to_nlohmann(*args.read());
      } else {
        call.refused = args.read().error().display();
      }
      self->calls.push_back(std::move(call));
    }
    co_return self->answer(cmd);
  }
};

}  // namespace velnar::desktop::ipc::testing
