// Asio's TLS layer over OpenSSL (contexts, the stream engine, host name checks).
#include <boost/asio/ssl/impl/src.hpp>
