#include "node/shared/integrations/transport/webrtc/tls_roots.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace velnar::node::transport::webrtc {

const std::vector<X509*>& builtin_roots() {
  // Never freed: the certificates are shared by every connection's store.
  static const std::vector<X509*>* roots = [] {
    auto* list = new std::vector<X509*>();
    const std::string_view pem = embedded_roots_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      list->push_back(cert);
    }
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(bio);
    return list;
  }();
  return *roots;
}

}  // namespace velnar::node::transport::webrtc
