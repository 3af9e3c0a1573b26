#include "node/shared/integrations/transport/quic/tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <string>

namespace velnar::node::transport::quic {

namespace {

AppError tls_error(const char* what, int rv) {
  return AppError::network(std::string("TLS setup failed: ") + what + ": " + gnutls_strerror(rv));
}

// Frees the GnuTLS objects of one make() call on every path.
struct CertParts {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~CertParts() {
    if (crt != nullptr) {
      gnutls_x509_crt_deinit(crt);
    }
    if (key != nullptr) {
      gnutls_x509_privkey_deinit(key);
    }
  }
};

}  // namespace

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::make(const NodeSecretKey& secret,
                                                        gnutls_certificate_verify_function* verify) {
  const NodeId pub = secret.public_key();
  CertParts parts;
  int rv = gnutls_x509_privkey_init(&parts.key);
  if (rv < 0) {
    return tls_error("private key", rv);
  }
  gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(secret.reveal().data()), static_cast<unsigned>(secret.reveal().size())};
  rv = gnutls_x509_privkey_import_ecc_raw(parts.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) {
    return tls_error("key import", rv);
  }
  rv = gnutls_x509_crt_init(&parts.crt);
  if (rv < 0) {
    return tls_error("certificate", rv);
  }
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  const std::time_t now = std::time(nullptr);
  static constexpr char kCn[] = "velnar node";
  if ((rv = gnutls_x509_crt_set_version(parts.crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(parts.crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(parts.crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(parts.crt, now + 3650L * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(parts.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCn, sizeof kCn - 1)) < 0 ||
      (rv = gnutls_x509_crt_set_key(parts.crt, parts.key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(parts.crt, parts.crt, parts.key, GNUTLS_DIG_SHA512, 0)) < 0) {
    return tls_error("self-signed certificate", rv);
  }
  std::unique_ptr<TlsIdentity> id(new TlsIdentity());
  rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv < 0) {
    return tls_error("credentials", rv);
  }
  rv = gnutls_certificate_set_x509_key(id->cred_, &parts.crt, 1, parts.key);
  if (rv < 0) {
    return tls_error("credentials key", rv);
  }
  gnutls_certificate_set_verify_function(id->cred_, verify);
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_ != nullptr) {
    gnutls_certificate_free_credentials(cred_);
  }
}

std::optional<NodeId> peer_node_id(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    return std::nullopt;
  }
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) {
    return std::nullopt;
  }
  std::optional<NodeId> out;
  gnutls_datum_t x{nullptr, 0};
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_x509_crt_t crt = nullptr;
  bool imported = false;
  if (gnutls_x509_crt_init(&crt) >= 0) {
    imported = gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
               gnutls_pubkey_import_x509(pk, crt, 0) >= 0;
    gnutls_x509_crt_deinit(crt);
  }
  if (imported) {
    if (gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
        gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        NodeId id;
        std::memcpy(id.data(), x.data, 32);
        out = id;
      }
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  return out;
}

}  // namespace velnar::node::transport::quic
