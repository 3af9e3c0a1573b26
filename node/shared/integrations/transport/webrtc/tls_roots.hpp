// The public root certificates the node trusts for signalling over TLS: Debian's
// ca-certificates bundle, embedded when the node is built, so the operating
// system's store is never consulted. Parsed once; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace velnar::node::transport::webrtc {

// The bundle as PEM text.
std::string_view embedded_roots_pem();
// The bundle's certificates, parsed on first use and kept for the process.
const std::vector<X509*>& builtin_roots();

}  // namespace velnar::node::transport::webrtc
