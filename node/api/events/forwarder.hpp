// The upload-progress forwarder's loop over one receiver of the orders
// service's channel. Runs in one task.
#pragma once

#include <memory>

#include "node/features/orders/service.hpp"
#include "node/shared/runtime/broadcast.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::events {

class EventSink;

inline constexpr const char* kUploadProgressEvent = "node://upload-progress";

// Emits each record of `receiver` as "node://upload-progress", equal ones
// included; records lost to lag are skipped. Ends on cancellation or when the
// channel is closed and drained.
Task<void> forward_records(runtime::BroadcastReceiver<orders::UploadProgressOut> receiver,
                           std::shared_ptr<EventSink> sink, runtime::CancelToken cancel);

}  // namespace velnar::node::api::events
