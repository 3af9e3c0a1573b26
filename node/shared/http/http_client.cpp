/*
 * Runs HTTP requests as coroutines over pooled plain or TLS connections. send() checks the input,
 * then loops once per redirect hop; for each hop race() runs exchange() against watchdog() on a
 * strand of its own. exchange() takes an idle connection or opens one, does one write and one
 * read, and gives the connection back when it can be kept. The two racing branches share an Abort,
 * through which the watchdog closes whatever the exchange is blocked on. The idle pool is shared
 * by concurrent requests and guarded by a mutex, while a connection in use belongs to one
 * exchange.
 */
#include "node/shared/http/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "node/shared/http/url.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error_code as the first tuple element instead of throwing,
// so the callers below can turn it into a Failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f may have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view method_name(Method m) { return m == Method::Post ? "POST" : "GET"; }

// Percent-decodes user-info for Basic authorization; invalid escapes stay as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the '%': "a%3Ab" gives "a:b", while "50%" and "%zz" are
    // copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL. For 5
  // bytes that is 4 * (7 / 3) + 1 = 9, of which the resize below keeps the 8 counted in `n`.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// How a request failed below the HTTP layer; turned into an AppError with the origin.
struct Failure {
  // Shown to the caller: send() puts the method and origin in front of it, so it should name the
  // cause only.
  std::string what;
  // The connection was reused and failed before any answer byte: the server had
  // closed it while idle, so the request may be sent again on a fresh one.
  bool stale = false;
};

std::string describe(const error_code& ec) {
  if (ec == asio::error::connection_refused) {
    return "connection refused";
  }
  if (ec == asio::error::timed_out) {
    return "timed out";
  }
  if (ec == asio::error::connection_reset) {
    return "connection reset by peer";
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return "dns error: host not found";
  }
  // The two limit errors and the early-close errors share Beast's HTTP category with parse errors,
  // so they must be tested before the category check below, which would report them as malformed.
  if (ec == bhttp::error::body_limit) {
    return "response body exceeds the size limit";
  }
  if (ec == bhttp::error::header_limit) {
    return "response header exceeds the size limit";
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "connection closed before the response ended";
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return "malformed http response (" + lower(ec.message()) + ")";
  }
  return lower(ec.message());
}

// One open connection: plain or TLS, with the read buffer that may hold bytes of the
// next answer. Owned by exactly one request at a time, or by the idle pool.
struct Connection {
  // Set from Url::pool_key() when the connection is opened; give_back() files the connection under
  // it.
  std::string key;
  // One of `plain` and `tls` is filled by open_connection(); socket() needs that to have happened,
  // as it dereferences `plain` when `tls` is empty.
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  // Belongs to the connection rather than the request, because a read may take in more bytes than
  // one answer needs.
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

// What the watchdog may close when the time-out or the token fires. The request
// sets and clears these pointers; both run on one strand, so no lock.
struct Abort {
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool fired = false;
  bool timed_out = false;

  // Cancelling and closing makes the pending resolve, connect, handshake, write or read complete
  // with an error, so the exchange resumes and ends. `fired` stays set, which lets the exchange
  // notice even when its operation had just succeeded.
  void fire() {
    fired = true;
    error_code ignored;
    if (resolver != nullptr) {
      resolver->cancel();
    }
    if (socket != nullptr) {
      socket->cancel(ignored);
      socket->close(ignored);
    }
  }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  Impl(runtime::Executor ex, HttpClientOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), tls(ssl::context::tls_client) {}

  const runtime::Executor executor;
  const HttpClientOptions options;
  ssl::context tls;

  // Guards `idle` alone. The options are const, and the TLS context gets its settings in create()
  // before the client is handed out.
  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

  // Takes the most recently returned connection first and removes it from the pool, so no other
  // request can get it. With a 30 s limit and connections idle for 40 s and 10 s, the 10 s one is
  // returned and the older one stays until a later call. Null means the caller must open a new
  // one.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    const auto now = std::chrono::steady_clock::now();
    while (it != idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (now - conn->idle_since < options.idle_timeout && conn->socket().is_open()) {
        return conn;
      }
      // Too old: dropped here, which closes it.
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<Connection> conn) {
    conn->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    // New connections go to the back, so the front is the one returned longest ago. With a limit
    // of 4 and 4 entries, the first is closed and the new one becomes the fourth.
    auto& list = idle[conn->key];
    if (list.size() >= options.max_idle_per_origin) {
      list.erase(list.begin());  // the oldest goes
    }
    if (options.max_idle_per_origin > 0) {
      list.push_back(std::move(conn));
    }
  }
};

namespace {

using ImplPtr = std::shared_ptr<HttpClient::Impl>;
using BeastRequest = bhttp::request<bhttp::string_body>;

struct Exchange {
  tl::expected<HttpResponse, Failure> result;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Resolves and connects (and for HTTPS shakes hands with verification).
Task<tl::expected<std::unique_ptr<Connection>, Failure>> open_connection(ImplPtr impl, Url url,
                                                                         std::shared_ptr<Abort> abort) {
  auto conn = std::make_unique<Connection>();
  conn->key = url.pool_key();
  // Declared after `conn`, so it runs first: the watchdog must never see a socket
  // or resolver of this frame once the frame ends, on any path.
  struct Forget {
    Abort& abort;
    ~Forget() {
      abort.socket = nullptr;
      abort.resolver = nullptr;
    }
  } forget{*abort};
  std::vector<tcp::endpoint> endpoints;
  // An address needs no lookup; both branches fill the same endpoint list for the connect below.
  if (is_ip_literal(url.host)) {
    endpoints.emplace_back(asio::ip::make_address(url.host), url.port);
  } else {
    tcp::resolver resolver(impl->executor);
    abort->resolver = &resolver;
    auto [ec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    // The resolver dies at the end of this block, before `forget` runs, so its pointer has to be
    // cleared here.
    abort->resolver = nullptr;
    // `fired` is checked besides `ec` because the watchdog may fire after the lookup has succeeded
    // but before this coroutine resumes.
    if (ec || abort->fired) {
      co_return tl::unexpected(Failure{ec == asio::error::operation_aborted ? "cancelled" : describe(ec)});
    }
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) {
      co_return tl::unexpected(Failure{"dns error: host not found"});
    }
  }
  if (url.scheme == Scheme::Https) {
    conn->tls.emplace(impl->executor, impl->tls);
  } else {
    conn->plain.emplace(impl->executor);
  }
  tcp::socket& socket = conn->socket();
  // The Connection is on the heap, so this address stays valid when the unique_ptr is moved. It
  // must be set before the connect for the watchdog to be able to interrupt it.
  abort->socket = &socket;
  // Tries the endpoints in order until one accepts; the error is set only if none does.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  (void)endpoint;
  if (cec || abort->fired) {
    co_return tl::unexpected(Failure{describe(cec)});
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  // The expected name or address must be set before the handshake, because verify_peer alone
  // checks the certificate chain but not whom the certificate was issued to.
  if (conn->tls) {
    SSL* native = conn->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (is_ip_literal(url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    } else {
      // SNI only for names: addresses must not be sent as a server name.
      SSL_set_tlsext_host_name(native, url.host.c_str());
      // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    }
    conn->tls->set_verify_mode(ssl::verify_peer);
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec || abort->fired) {
      // The verify result is looked at first because it gives the exact reason, such as an expired
      // certificate, where the handshake error is more general. X509_V_OK means the handshake
      // failed for some other cause.
      const long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK) {
        co_return tl::unexpected(Failure{std::string("tls handshake failed: certificate verify failed (") +
                                         X509_verify_cert_error_string(verify) + ")"});
      }
      co_return tl::unexpected(Failure{"tls handshake failed: " + describe(hec)});
    }
  }
  co_return conn;
}

// Writes the request and reads one full answer. The reference parameters stay valid because
// exchange() awaits this call directly and owns or holds what they refer to. `keep` turns true
// only after a complete answer that allows keep-alive.
template <typename Stream>
Task<Exchange> exchange_on(Stream& stream, Connection& conn, const BeastRequest& request, std::size_t body_limit,
                           bool reused, bool& keep) {
  keep = false;
  auto [wec, written] = co_await bhttp::async_write(stream, request, kTuple);
  (void)written;
  if (wec) {
    co_return Exchange{tl::unexpected(Failure{describe(wec), reused})};
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(64 * 1024);
  auto [rec, read] = co_await bhttp::async_read(stream, conn.buffer, parser, kTuple);
  (void)read;
  if (rec) {
    // Once any answer byte has arrived, in the parser or still in the buffer, the failure is not
    // marked stale and the request is not repeated.
    const bool nothing = !parser.got_some() && conn.buffer.size() == 0;
    co_return Exchange{tl::unexpected(Failure{describe(rec), reused && nothing})};
  }
  auto message = parser.release();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  // Repeated fields stay separate entries in the order received, so several Set-Cookie lines are
  // all kept while header() finds the first.
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body());
  keep = message.keep_alive();
  co_return Exchange{std::move(response)};
}

// One request and answer on a pooled or new connection; a stale pooled connection
// is replaced once.
Task<Exchange> exchange(ImplPtr impl, Url url, std::shared_ptr<const BeastRequest> request, std::size_t body_limit,
                        std::shared_ptr<Abort> abort) {
  for (int attempt = 0;; ++attempt) {
    if (abort->fired) {
      co_return Exchange{tl::unexpected(Failure{"cancelled"})};
    }
    // The pool is asked on the first attempt only. The second always opens a new connection, so
    // `reused` is false there, its failure cannot be stale, and the loop ends after two rounds at
    // most.
    std::unique_ptr<Connection> conn = attempt == 0 ? impl->take(url.pool_key()) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = co_await open_connection(impl, url, abort);
      if (!opened) {
        co_return Exchange{tl::unexpected(std::move(opened).error())};
      }
      conn = std::move(*opened);
    }
    abort->socket = &conn->socket();
    bool keep = false;
    Exchange out;
    if (conn->tls) {
      out = co_await exchange_on(*conn->tls, *conn, *request, body_limit, reused, keep);
    } else {
      out = co_await exchange_on(*conn->plain, *conn, *request, body_limit, reused, keep);
    }
    // Cleared before `conn` can be destroyed or pooled; otherwise a late fire() would use a dead
    // socket or close one that another request has taken.
    abort->socket = nullptr;
    if (abort->fired) {
      co_return out;  // the watchdog's outcome decides
    }
    if (!out.result && out.result.error().stale && attempt == 0) {
      continue;
    }
    // In all other cases `conn` is destroyed with this round, which closes the connection.
    if (out.result && keep) {
      impl->give_back(std::move(conn));
    }
    co_return out;
  }
}

// Ends when the time-out passes or the token is cancelled, and closes whatever the
// request is blocked on so that it ends at once.
Task<void> watchdog(std::chrono::milliseconds timeout, runtime::CancelToken token, std::shared_ptr<Abort> abort) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto cancelled = token.cancelled();
  auto winner = co_await (std::move(wait) || std::move(cancelled));
  // When the timer ends but the token is cancelled as well, the cancellation counts, so the caller
  // is not told of a time-out.
  abort->timed_out = winner.index() == 0 && !token.is_cancelled();
  abort->fire();
}

// `left` is what remains of the deadline and drives the watchdog; `timeout` is the full allowance
// and serves the message. After a redirect that used 2 s of 30 s, the watchdog waits 28 s but the
// text says 30000 ms.
Task<Exchange> race(ImplPtr impl, Url url, std::shared_ptr<const BeastRequest> request, std::size_t body_limit,
                    std::chrono::milliseconds left, std::chrono::milliseconds timeout, runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto abort = std::make_shared<Abort>();
  auto work = exchange(impl, url, request, body_limit, abort);
  auto dog = watchdog(left, std::move(token), abort);
  auto winner = co_await (std::move(work) || std::move(dog));
  // A failed exchange also returns normally, so it can win the race and its Failure is passed on.
  // If the watchdog has fired, though, the exchange's result is dropped, as its error would merely
  // reflect the closed socket.
  if (winner.index() == 0 && !abort->fired) {
    co_return std::move(std::get<0>(winner));
  }
  co_return Exchange{tl::unexpected(Failure{abort->timed_out ? "timed out after " + std::to_string(timeout.count()) + " ms"
                                                             : std::string("cancelled")})};
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Result<void> check_header(const std::string& name, const std::string& value) {
  // Bytes from 0x80 up are refused whether char is signed or not: as negative values they are <=
  // 0x20, as positive ones >= 0x7f.
  const auto bad_name = [](char c) { return c <= 0x20 || c >= 0x7f || c == ':'; };
  // A line break in a value would end the header early and let the rest be read as further headers
  // or as the body.
  const auto bad_value = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::any_of(name.begin(), name.end(), bad_name) ||
      std::any_of(value.begin(), value.end(), bad_value)) {
    return AppError::invalid("invalid request header");
  }
  return {};
}

AppError cancelled_error() { return AppError::rule(ErrorCode::Cancelled, "The request was cancelled."); }

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(runtime::Executor executor, HttpClientOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  SSL_CTX* ctx = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (impl->options.system_trust && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    // OpenSSL keeps errors in a per-thread queue; entries left there could be mistaken for the
    // failure of a later TLS operation on this thread.
    ERR_clear_error();
    return AppError::config("cannot load the system's trusted certificates");
  }
  for (const auto& pem : impl->options.trusted_ca_pem) {
    error_code ec;
    impl->tls.add_certificate_authority(asio::buffer(pem), ec);
    if (ec) {
      ERR_clear_error();
      return AppError::config("unusable trusted certificate: " + lower(ec.message()));
    }
  }
  impl->tls.set_verify_mode(ssl::verify_peer);
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// Counts what the pool holds, including connections past the idle time-out that take() has not
// dropped yet.
std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) {
    n += list.size();
  }
  return n;
}

Task<Result<HttpResponse>> HttpClient::get(std::string url, runtime::CancelToken token, RequestOptions options) {
  HttpRequest request{Method::Get, std::move(url), {}, {}};
  auto r = co_await send(std::move(request), std::move(token), options);
  co_return r;
}

Task<Result<HttpResponse>> HttpClient::post(std::string url, std::string body, Headers headers,
                                            runtime::CancelToken token, RequestOptions options) {
  HttpRequest request{Method::Post, std::move(url), std::move(headers), std::move(body)};
  auto r = co_await send(std::move(request), std::move(token), options);
  co_return r;
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, runtime::CancelToken token, RequestOptions options) {
  // This copy keeps the pool and the TLS context alive while the coroutine is suspended, even if
  // the client is dropped meanwhile.
  auto impl = impl_;
  auto parsed = parse_url(request.url);
  if (!parsed) {
    co_return parsed.error();
  }
  Url url = std::move(*parsed);
  // Checked before any connection is opened, so a bad header fails without network traffic.
  for (const auto& [name, value] : request.headers) {
    auto ok = check_header(name, value);
    if (!ok) {
      co_return ok.error();
    }
  }
  Headers headers = std::move(request.headers);
  // One deadline for the request and the redirects it follows.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (int redirects = 0;; ++redirects) {
    if (token.is_cancelled()) {
      co_return cancelled_error();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than 1 ms left already counts as timed out.
    if (left.count() <= 0) {
      co_return AppError::network(std::string(method_name(request.method)) + " " + url.origin() + ": timed out after " +
                                  std::to_string(options.timeout.count()) + " ms");
    }
    // Built anew for each hop because the target and Host change; it is shared so that it outlives
    // the coroutines using it.
    auto beast_request = std::make_shared<BeastRequest>(
        request.method == Method::Post ? bhttp::verb::post : bhttp::verb::get, url.target, 11);
    beast_request->set(bhttp::field::host, url.host_header());
    beast_request->set(bhttp::field::user_agent, impl->options.user_agent);
    if (!url.user_info.empty()) {
      beast_request->set(bhttp::field::authorization, "Basic " + base64(percent_decode(url.user_info)));
    }
    for (const auto& [name, value] : headers) {
      // set() replaces a field of the same name: a caller's Authorization wins over the one made
      // from the URL, and of two equal names the last is sent.
      beast_request->set(name, value);
    }
    if (request.method == Method::Post) {
      beast_request->body() = request.body;
    }
    // Must follow the body assignment, since it derives Content-Length from the body.
    beast_request->prepare_payload();

    // The race runs on its own strand: Asio's cancellation must not be emitted on one
    // thread while a losing branch completes on another.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = race(impl, url, std::move(beast_request), options.body_limit, left, options.timeout, token);
    Exchange out = co_await runtime::on_strand(strand, std::move(raced));
    if (!out.result) {
      // Asked before the failure text is used, so a cancelled request gives the Cancelled rule
      // error instead of a Network error.
      if (token.is_cancelled()) {
        co_return cancelled_error();
      }
      co_return AppError::network(std::string(method_name(request.method)) + " " + url.origin() + ": " +
                                  out.result.error().what);
    }
    HttpResponse response = std::move(*out.result);
    if (request.method != Method::Get || !is_redirect(response.status)) {
      co_return response;
    }
    const auto location = response.header("Location");
    // With max_redirects = 5 five hops are followed; a sixth redirect answer is returned to the
    // caller as it is, as is one without a Location.
    if (!location || redirects >= options.max_redirects) {
      co_return response;
    }
    auto next = resolve_location(url, *location);
    if (!next) {
      co_return AppError::network("GET " + url.origin() + ": invalid redirect location (" + next.error().text() + ")");
    }
    if (url.scheme == Scheme::Https && next->scheme == Scheme::Http) {
      co_return AppError::network("GET " + url.origin() + ": redirect from https to http refused");
    }
    // `headers` lives outside the loop, so what is removed here stays removed: after going from A
    // to B and back to A, the credentials are not sent again. Other headers go along to the new
    // origin.
    if (next->pool_key() != url.pool_key()) {
      // Credentials never follow a redirect to another origin.
      std::erase_if(headers, [](const auto& h) { return iequals(h.first, "authorization") || iequals(h.first, "cookie"); });
      next->user_info.clear();
    }
    // The next relative Location is resolved against this new URL, not the one first asked for.
    url = std::move(*next);
  }
}

}  // namespace velnar::node::http
