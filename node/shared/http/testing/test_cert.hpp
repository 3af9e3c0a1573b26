// Self-signed certificates made at test time, for HTTPS servers on loopback.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velnar::node::http::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 self-signed certificate valid from an hour ago for a day, for the
// OpenSSL subject-alt-name list `alt_names` ("DNS:localhost,IP:127.0.0.1").
// Aborts the test program on an OpenSSL failure.
TestCert make_self_signed_cert(std::string_view common_name, std::string_view alt_names);

}  // namespace velnar::node::http::testing
