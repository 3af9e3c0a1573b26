#include "tools/relay/relay_server.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/telemetry/log.hpp"
#include "tools/relay/relay_server_state.hpp"

namespace velnar::tools::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using node::AppError;
using node::Result;
using node::Task;
namespace proto = node::transport::relay;
namespace runtime = node::runtime;
namespace log = node::log;
using internal::kTarget;
using internal::kTuple;
using internal::Running;
using internal::spawn_logged;

namespace internal {

void spawn_logged(const runtime::Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kTarget, "tác vụ relay lỗi ngoài dự kiến", {{"error", ex.what()}});
      }
    }
  });
}

std::string path_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return std::string(target.substr(0, q));
}

bool offers_protocol(std::string_view header) {
  // A comma-separated list of tokens.
  std::size_t at = 0;
  while (at <= header.size()) {
    std::size_t end = header.find(',', at);
    if (end == std::string_view::npos) {
      end = header.size();
    }
    std::string_view token = header.substr(at, end - at);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
      token.remove_prefix(1);
    }
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
      token.remove_suffix(1);
    }
    if (token == proto::kProtocol) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace internal

namespace {

std::string host_port(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

using State = RelayServer::State;

Task<void> run_accept_watch(std::shared_ptr<State> st) {
  Running running(st->tasks);
  co_await st->token.cancelled();
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
}

Task<void> run_accept(std::shared_ptr<State> st) {
  Running running(st->tasks);
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::make_strand(st->executor), kTuple);
    if (st->token.is_cancelled()) {
      break;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      // Out of descriptors and the like: pause instead of spinning.
      const bool slept = co_await runtime::sleep_or_cancel(std::chrono::milliseconds(100), st->token);
      if (!slept) {
        break;
      }
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string address = remote.address().to_string();
    if (st->tls) {
      internal::spawn_tls_session(st, std::move(socket), std::move(address));
    } else {
      internal::spawn_plain_session(st, std::move(socket), std::move(address));
    }
  }
}

}  // namespace

Result<std::unique_ptr<RelayServer>> RelayServer::start(runtime::Executor executor, RelayServerOptions options) {
  if (options.max_frame < proto::kMaxFrameDatagram + proto::kRecordHeader + 1 || options.max_frame > proto::kMaxFrame) {
    return AppError::invalid("max_frame must hold one datagram and stay within the protocol's limit");
  }
  if (options.queue_bytes < options.max_frame) {
    return AppError::invalid("queue_bytes must be at least max_frame");
  }
  if (options.total_queue_bytes < options.queue_bytes) {
    return AppError::invalid("total_queue_bytes must be at least queue_bytes");
  }
  if (options.logins_per_address == 0) {
    return AppError::invalid("logins_per_address must be at least 1");
  }
  if (!options.list_path.empty() && options.list_path.front() != '/') {
    return AppError::invalid("the list path must start with '/'");
  }
  if (options.tls_cert_pem.has_value() != options.tls_key_pem.has_value()) {
    return AppError::invalid("TLS needs both a certificate and a key");
  }
  auto st = std::make_shared<State>(executor, std::move(options));
  const RelayServerOptions& o = st->options;
  if (o.tls_cert_pem) {
    st->tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    st->tls->use_certificate_chain(asio::buffer(*o.tls_cert_pem), ec);
    if (!ec) {
      st->tls->use_private_key(asio::buffer(*o.tls_key_pem), asio::ssl::context::pem, ec);
    }
    if (ec) {
      return AppError::invalid("TLS certificate or key: " + ec.message());
    }
  }

  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(o.host, ec);
  if (ec) {
    return AppError::invalid("listen address " + o.host + ": " + ec.message());
  }
  const tcp::endpoint endpoint(address, o.port);
  st->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    st->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return AppError::network("cannot listen on " + host_port(o.host, o.port) + ": " + ec.message());
  }
  st->port = st->acceptor.local_endpoint().port();

  const std::string origin = std::string(st->tls ? "https://" : "http://") + host_port(o.host, st->port);
  Result<std::string> url = proto::canonical_relay_url(o.public_url.value_or(origin + "/"));
  if (!url) {
    return AppError::invalid("public URL: " + url.error().text());
  }
  st->url = *url;
  st->ws_path = proto::relay_ws_path(st->url);
  st->accepted_urls.insert(st->url);
  for (const std::string& extra : o.extra_urls) {
    Result<std::string> e = proto::canonical_relay_url(extra);
    if (!e) {
      return AppError::invalid("extra URL: " + e.error().text());
    }
    st->accepted_urls.insert(*e);
  }
  if (!o.list_path.empty()) {
    st->list_url = origin + o.list_path;
  }
  const std::string signal =
      o.signal_url.value_or(std::string(st->tls ? "wss://" : "ws://") + host_port(o.host, st->port) + "/signal");
  nlohmann::ordered_json ice = nlohmann::ordered_json::array();
  for (const std::string& server : o.ice_servers) {
    ice.push_back({{"urls", server}});
  }
  nlohmann::ordered_json relay{{"region", o.region}, {"iroh_relay", st->url}, {"signal", signal},
                               {"ice_servers", std::move(ice)}};
  nlohmann::ordered_json list{{"version", 1}, {"turn_auth", "static"}, {"relays", nlohmann::ordered_json::array({relay})}};
  st->list_json = list.dump();

  spawn_logged(st->acceptor.get_executor(), run_accept_watch(st));
  spawn_logged(st->acceptor.get_executor(), run_accept(st));
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(st)));
}

RelayServer::~RelayServer() {
  if (state_) {
    state_->token.cancel();
  }
}

std::uint16_t RelayServer::port() const { return state_->port; }
const std::string& RelayServer::url() const { return state_->url; }
const std::string& RelayServer::list_url() const { return state_->list_url; }
const std::string& RelayServer::list_json() const { return state_->list_json; }

std::size_t RelayServer::clients() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers.size();
}

const SignalHub& RelayServer::signal_hub() const { return state_->hub; }

RelayServerStats RelayServer::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

Task<void> RelayServer::stop() {
  auto st = state_;
  st->token.cancel();
  co_await st->tasks.wait_idle();
}

}  // namespace velnar::tools::relay
