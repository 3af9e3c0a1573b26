// velnar-relay: the local relay service (relay protocol and relay list) for
// development and tests. Runs until SIGTERM/SIGINT (or, with --exit-on-stdin-eof,
// until its standard input closes).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/telemetry/log.hpp"
#include "node/shared/telemetry/telemetry.hpp"
#include "tools/relay/relay_server.hpp"

namespace asio = boost::asio;
using velnar::tools::relay::RelayServer;
using velnar::tools::relay::RelayServerOptions;

namespace {

// The defaults quoted here are plain text. main sets only those for the port and the thread count;
// the rest come from RelayServerOptions, so a changed default has to be changed here too.
constexpr const char* kUsage =
    "usage: velnar-relay [options]\n"
    "  --host ADDR          listen address (default 127.0.0.1)\n"
    "  --port N             listen port, 0 picks a free one (default 8548)\n"
    "  --list-path PATH     where the relay list is served (default /relays.json; '' for none)\n"
    "  --public-url URL     the relay URL clients dial (default http(s)://host:port/)\n"
    "  --accept-url URL     another URL logins may name (repeatable)\n"
    "  --region TEXT        region written into the relay list (default local)\n"
    "  --signal-url URL     signalling URL written into the relay list\n"
    "  --ice-server URL     an ICE server (stun:/turn:) written into the relay list (repeatable)\n"
    "  --queue-bytes N      per-receiver queue bound in bytes (default 8 MiB)\n"
    "  --total-queue-bytes N  bound on all queues together in bytes (default 128 MiB)\n"
    "  --logins-per-address N  logged-in connections from one IP address (default 64)\n"
    "  --signal-connections N  signalling connections in all (default 512)\n"
    "  --signal-per-address N  signalling connections from one IP address (default 16)\n"
    "  --signal-session-queue N  messages of one browser session waiting for one host (default 32)\n"
    "  --tls-cert FILE      PEM certificate chain (with --tls-key: https/wss)\n"
    "  --tls-key FILE       PEM private key\n"
    "  --threads N          worker threads (default 2)\n"
    "  --print-json         print {\"url\",\"relays_url\",\"port\",\"pid\"} as one line on stdout\n"
    "  --exit-on-stdin-eof  stop when standard input closes\n";

// Leaves `out` untouched when the file cannot be opened. An empty file counts as success and gives
// an empty string, which is left for RelayServer::start to judge as PEM.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Takes plain decimal digits only, so a sign, a space or a suffix such as "8M" is refused. At most
// 19 digits are let through because the largest such number, 9999999999999999999, still fits in 64
// bits and stoull cannot throw. `out` is written even when the range check fails: "70000" with max
// 65535 stores 70000 and returns false, so callers must not use it then.
bool parse_number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
    return false;
  }
  out = std::stoull(text);
  return out <= max;
}

// Raises the soft limit of open descriptors to the hard one: every connection
// is a descriptor, and the usual soft limit of 1,024 is far below what the
// relay's other limits allow.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege. A failure can be ignored
    // because RelayServer::start reads the limit again and caps its sockets by whatever is in
    // force.
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Reads and discards input until a read fails, since arriving bytes do not mean the end.
// redirect_error turns end of file into an error code instead of an exception, and any other read
// error ends the wait as well. The caller must keep `in` alive until this finishes.
asio::awaitable<void> wait_stdin_eof(asio::posix::stream_descriptor& in) {
  char buf[256];
  for (;;) {
    boost::system::error_code ec;
    co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  velnar::node::telemetry::init();
  // Must come before RelayServer::start, which derives its socket cap from the soft limit: with a
  // limit of 4096 the cap is at most 4080, as 16 descriptors are held back.
  raise_descriptor_limit();
  RelayServerOptions options;
  options.port = 8548;
  bool print_json = false;
  bool exit_on_eof = false;
  unsigned long long threads = 2;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by moving the loop's own index, so the loop does not see it as an
    // option. It is taken as it stands: "--host --port" makes "--port" the host, and an empty
    // argument is a valid value.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "velnar-relay: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      out = args[++i];
    };
    std::string v;
    unsigned long long n = 0;
    if (a == "--host") {
      value(options.host);
    } else if (a == "--port") {
      value(v);
      // Zero is allowed here, unlike for the count options below, because it asks for a free port.
      // The bound also makes the narrowing cast lossless.
      if (!parse_number(v, 65535, n)) {
        std::fprintf(stderr, "velnar-relay: --port needs a number up to 65535\n");
        return 2;
      }
      options.port = static_cast<std::uint16_t>(n);
    } else if (a == "--list-path") {
      value(options.list_path);
    } else if (a == "--public-url") {
      value(v);
      // Assigned only when the option is given: while this is unset, start() builds the URL from
      // the scheme, host and actual port. signal_url works the same way.
      options.public_url = v;
    } else if (a == "--accept-url") {
      value(v);
      options.extra_urls.push_back(v);
    } else if (a == "--region") {
      value(options.region);
    } else if (a == "--signal-url") {
      value(v);
      options.signal_url = v;
    } else if (a == "--ice-server") {
      value(v);
      options.ice_servers.push_back(v);
    } else if (a == "--queue-bytes") {
      value(v);
      if (!parse_number(v, 1ULL << 32, n)) {
        std::fprintf(stderr, "velnar-relay: --queue-bytes needs a number\n");
        return 2;
      }
      // Only the upper bound is checked here. A size too small for one frame, 0 included, is
      // refused by start(), so it ends with status 1 rather than 2.
      options.queue_bytes = static_cast<std::size_t>(n);
    } else if (a == "--total-queue-bytes") {
      value(v);
      if (!parse_number(v, 1ULL << 40, n)) {
        std::fprintf(stderr, "velnar-relay: --total-queue-bytes needs a number\n");
        return 2;
      }
      options.total_queue_bytes = static_cast<std::size_t>(n);
    } else if (a == "--logins-per-address") {
      value(v);
      if (!parse_number(v, 1ULL << 20, n) || n == 0) {
        std::fprintf(stderr, "velnar-relay: --logins-per-address needs a number from 1\n");
        return 2;
      }
      options.logins_per_address = static_cast<std::size_t>(n);
    } else if (a == "--signal-connections" || a == "--signal-per-address" || a == "--signal-session-queue") {
      value(v);
      if (!parse_number(v, 1ULL << 20, n) || n == 0) {
        std::fprintf(stderr, "velnar-relay: %s needs a number from 1\n", a.c_str());
        return 2;
      }
      // The enclosing condition admits just three names, so the last arm can only be
      // --signal-session-queue.
      std::size_t& limit = a == "--signal-connections"   ? options.signal.max_connections
                           : a == "--signal-per-address" ? options.signal.connections_per_address
                                                         : options.signal.queue_per_session;
      limit = static_cast<std::size_t>(n);
    } else if (a == "--tls-cert") {
      value(v);
      cert_file = v;
    } else if (a == "--tls-key") {
      value(v);
      key_file = v;
    } else if (a == "--threads") {
      value(v);
      if (!parse_number(v, 64, threads) || threads == 0) {
        std::fprintf(stderr, "velnar-relay: --threads needs a number from 1 to 64\n");
        return 2;
      }
    } else if (a == "--print-json") {
      print_json = true;
    } else if (a == "--exit-on-stdin-eof") {
      exit_on_eof = true;
    } else if (a == "--help" || a == "-h") {
      // Arguments are handled in order, so a bad option before --help still ends with status 2.
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "velnar-relay: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // One TLS option without the other is an error rather than a fall back to plain HTTP.
  if (cert_file || key_file) {
    std::string cert;
    std::string key;
    if (!cert_file || !key_file || !read_file(*cert_file, cert) || !read_file(*key_file, key)) {
      std::fprintf(stderr, "velnar-relay: TLS needs readable --tls-cert and --tls-key files\n");
      return 2;
    }
    options.tls_cert_pem = std::move(cert);
    options.tls_key_pem = std::move(key);
  }

  asio::io_context context(static_cast<int>(threads));
  // On success the socket is already listening, so the URL and port below are final even for
  // --port 0, and early clients wait in the backlog. The accept loop itself first runs inside
  // context.run().
  auto server = RelayServer::start(context.get_executor(), options);
  if (!server) {
    std::fprintf(stderr, "velnar-relay: %s\n", server.error().display().c_str());
    return 1;
  }
  RelayServer& relay = **server;
  if (print_json) {
    nlohmann::ordered_json j{{"url", relay.url()},
                             {"relays_url", relay.list_url()},
                             {"port", relay.port()},
                             {"pid", static_cast<long>(::getpid())}};
    // endl flushes, so a parent process reading a pipe gets the line at once.
    std::cout << j.dump() << std::endl;
  } else {
    std::fprintf(stderr, "velnar-relay: relay %s, list %s\n", relay.url().c_str(),
                 relay.list_url().empty() ? "(none)" : relay.list_url().c_str());
  }
  velnar::node::log::info("velnar_relay", "relay đã chạy", {{"url", relay.url()}, {"list", relay.list_url()}});

  bool stopping = false;
  auto stop = [&]() {
    if (stopping) {
      return;
    }
    stopping = true;
    // relay.stop() cancels the relay's token and waits until its counted tasks have ended; only
    // then is the context stopped. That last step is needed because a pending signal wait or stdin
    // read would otherwise keep run() from returning.
    asio::co_spawn(context, relay.stop(), [&context](std::exception_ptr) { context.stop(); });
  };
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) {
      stop();
    }
  });
  std::optional<asio::posix::stream_descriptor> in;
  if (exit_on_eof) {
    // The stream descriptor closes what it owns, so it gets a duplicate and descriptor 0 stays
    // open.
    in.emplace(context, ::dup(STDIN_FILENO));
    asio::co_spawn(context, wait_stdin_eof(*in), [&](std::exception_ptr) { stop(); });
  }

  std::vector<std::thread> workers;
  // Counts from 1 because the main thread also runs the context: --threads 2 starts one worker,
  // --threads 1 none.
  for (unsigned long long t = 1; t < threads; ++t) {
    workers.emplace_back([&context] { context.run(); });
  }
  context.run();
  // Every worker must be joined before main returns: they use `context` by reference, and
  // destroying a joinable std::thread terminates the program.
  for (auto& w : workers) {
    w.join();
  }
  velnar::node::log::info("velnar_relay", "relay đã dừng", {});
  return 0;
}
