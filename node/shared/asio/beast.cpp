// Beast's non-template code (HTTP parser, WebSocket framing and deflate, errors).
#include <boost/beast/src.hpp>
