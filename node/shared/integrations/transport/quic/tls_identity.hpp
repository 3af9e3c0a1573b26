// The endpoint's TLS side: a self-signed Ed25519 certificate made from the node
// key, the GnuTLS credentials that carry it, and reading a peer's node id from
// its certificate. Private to the QUIC module. A TlsIdentity is immutable after
// make() and may be shared by every session of one endpoint (GnuTLS allows it).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/node_key.hpp"

namespace velnar::node::transport::quic {

class TlsIdentity {
 public:
  // Builds the certificate and credentials; `verify` is called on every peer
  // certificate received (0 accepts, anything else fails the handshake).
  static Result<std::unique_ptr<TlsIdentity>> make(const NodeSecretKey& key, gnutls_certificate_verify_function* verify);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The node id in the first certificate the peer sent: its Ed25519 public key.
// None when there is no certificate or its key is not Ed25519.
std::optional<NodeId> peer_node_id(gnutls_session_t session);

// The TLS 1.3-only priority string used for QUIC sessions.
inline constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace velnar::node::transport::quic
