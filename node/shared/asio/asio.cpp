// Asio's non-template code (schedulers, reactors, sockets, error categories).
#include <boost/asio/impl/src.hpp>
