// Boot: the node's start-up state as the command bridge and the exit hook see
// it. One watch cell per process: the boot task publishes it once (Ready or
// Failed); readers copy it out. Plain values; safe to copy between threads.
#pragma once

#include <memory>
#include <string>
#include <variant>

namespace velnar::node::app {
class Node;
}

namespace velnar::desktop::ipc {

struct Boot {
  struct Starting {};
  struct Ready {
    std::shared_ptr<node::app::Node> node;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Starting, Ready, Failed> state;

  static Boot starting() { return Boot{Starting{}}; }
  static Boot ready(std::shared_ptr<node::app::Node> node) { return Boot{Ready{std::move(node)}}; }
  static Boot failed(std::string text) { return Boot{Failed{std::move(text)}}; }
  bool is_starting() const { return std::holds_alternative<Starting>(state); }
};

}  // namespace velnar::desktop::ipc
