// Taking a pipeline holding a webrtcbin down.
#pragma once

#include <gst/gst.h>

namespace velnar::node::transport::webrtc {

// Flushes the sink pads of every sctpenc inside `bin`, dropping a message that
// waits there for room in SCTP's send buffer. sctpenc leaves that wait only on a
// flush: a send buffer that never drains (a peer that stopped taking data, a
// stream still being reset) would otherwise hold setting `bin` to NULL forever.
void flush_sctp_senders(GstElement* bin);

}  // namespace velnar::node::transport::webrtc
