#include "node/api/events/forwarder.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/api/events/event_sink.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::api::events {
namespace {

namespace asio = boost::asio;

using UploadItem = runtime::BroadcastItem<orders::UploadProgressOut>;

// The next record or none on cancellation. Raced on a strand of its own, as
// Asio's cancellation slots require on a multi-threaded executor.
Task<std::optional<UploadItem>> race_next(runtime::BroadcastReceiver<orders::UploadProgressOut>* receiver,
                                          runtime::CancelToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  Task<void> stopped = cancel.cancelled();
  Task<UploadItem> next = receiver->recv();
  std::variant<std::monostate, UploadItem> winner = co_await (std::move(stopped) || std::move(next));
  if (winner.index() == 0) {
    co_return std::nullopt;
  }
  co_return std::get<1>(std::move(winner));
}

}  // namespace

Task<void> forward_records(runtime::BroadcastReceiver<orders::UploadProgressOut> receiver,
                           std::shared_ptr<EventSink> sink, runtime::CancelToken cancel) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (;;) {
    if (cancel.is_cancelled()) {
      co_return;
    }
    auto race = race_next(&receiver, cancel);
    std::optional<UploadItem> item = co_await runtime::on_strand(strand, std::move(race));
    if (!item || item->closed()) {
      co_return;
    }
    // Records lost to lag (item->lagged) are gone; this one is the next after them.
    const nlohmann::json payload = *item->value;
    sink->emit(kUploadProgressEvent, payload);
  }
}

}  // namespace velnar::node::api::events
