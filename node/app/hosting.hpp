// The hosting services the node builds when it has a storage folder: the
// on-chain adapter, the storage service, the offer service, the prover and the
// proof service, bundled as HostServices; and the feature builders a node
// starts with by default.
#pragma once

#include "node/app/services.hpp"

namespace velnar::node::app {

// Builds, in order, the market adapter, the storage service over the
// configured folder, the offer service holding both, the prover of the
// configured mode (working in the context's prover folder) and the proof
// service over them.
HostBuilder host_builder();

// The WebRTC provider loop over the GStreamer WebRTC library.
ProviderRunner webrtc_provider();

// The builders of every feature this build carries.
FeatureBuilders default_features();

}  // namespace velnar::node::app
