#include "node/api/http/serve.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "node/api/events/event_sink.hpp"
#include "node/api/events/run.hpp"
#include "node/api/http/control_file.hpp"
#include "node/api/http/routes.hpp"
#include "node/app/node.hpp"
#include "node/features/storage/model.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/task_set.hpp"
#include "node/shared/telemetry/log.hpp"
#include "node/shared/ws/ws_ops.hpp"

namespace velnar::node::api::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ops = node::ws;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "velnar_node::api::http";
// Errors arrive as a tuple element instead of an exception, so the accept loop can sort them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One open connection as the connection limit sees it.
struct Live {
  explicit Live(runtime::CancelToken t) : token(std::move(t)) {}
  const runtime::CancelToken token;  // cancelled to close the connection when it is idle
  bool answering = false;            // a request is being answered (Server::mutex)
};

// What the server task owns; shared with its connections.
struct Server {
  // Only the acceptor uses this strand; the inner executor is kept so that each connection can get
  // a strand of its own.
  Server(asio::strand<runtime::Executor> strand, runtime::CancelToken token, ControlServerOptions o)
      : acceptor(strand), cancel(std::move(token)), executor(strand.get_inner_executor()), options(o) {}
  tcp::acceptor acceptor;
  runtime::CancelToken cancel;
  runtime::Executor executor;
  const ControlServerOptions options;
  Ctx ctx;
  std::filesystem::path control_path;

  std::mutex mutex;
  std::list<std::shared_ptr<Live>> live;  // oldest first

  // Room for one more connection under `token`: at the limit the oldest
  // connection that is not being answered is closed; none when all are.
  std::shared_ptr<Live> admit(runtime::CancelToken token) {
    std::lock_guard lock(mutex);
    if (live.size() >= options.max_connections) {
      // Entries are in order of admission, so the first match is the oldest. With a limit of 2 and
      // A answering, B not, a new C cancels B and leaves A, C. A connection still reading its
      // request counts as not answering.
      auto idle = std::find_if(live.begin(), live.end(), [](const auto& l) { return !l->answering; });
      if (idle == live.end()) {
        return nullptr;
      }
      (*idle)->token.cancel();
      // Erased now rather than when its coroutine ends, so the list never grows past the limit.
      live.erase(idle);
    }
    live.push_back(std::make_shared<Live>(std::move(token)));
    return live.back();
  }
  void set_answering(Live& l, bool answering) {
    // A connection that admit cancels just before this call still gets its request answered, and
    // closes after it.
    std::lock_guard lock(mutex);
    l.answering = answering;
  }
  void leave(const std::shared_ptr<Live>& l) {
    std::lock_guard lock(mutex);
    // Does nothing for an entry that admit has already erased.
    live.remove(l);
  }
};

// Copies the value, so it outlives the request. A header sent empty gives an empty string, not
// none; of a repeated one the first counts.
std::optional<std::string> header(const bhttp::request<bhttp::string_body>& req, bhttp::field field) {
  auto it = req.find(field);
  if (it == req.end()) {
    return std::nullopt;
  }
  return std::string(it->value());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Percent-decodes one path segment; none for a bad escape.
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the '%': "a%4" has size 3 and fails at i = 1, since 1 + 2 >= 3.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a slash. route looks for slashes before it decodes, so a
    // decoded one stays part of the segment.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

RequestHeaders headers_of(const bhttp::request<bhttp::string_body>& req) {
  RequestHeaders h;
  h.authorization = header(req, bhttp::field::authorization);
  h.origin = header(req, bhttp::field::origin);
  h.host = header(req, bhttp::field::host);
  h.content_type = header(req, bhttp::field::content_type);
  h.cookie = header(req, bhttp::field::cookie);
  return h;
}

// Routes one request: the three handlers, else 404 for an unknown path and
// 405 for a known path under another method.
Task<Response> route(std::shared_ptr<Server> server, bhttp::request<bhttp::string_body> req) {
  // This view and those cut from it point into req, so only the body may be moved out while they
  // are in use.
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  const bool post = req.method() == bhttp::verb::post;
  const bool get = req.method() == bhttp::verb::get;
  constexpr std::string_view kApi = "/api/";
  constexpr std::string_view kBridge = "/bridge/";
  constexpr std::string_view kResult = "/result";
  if (target.starts_with(kApi)) {
    const std::string_view rest = target.substr(kApi.size());
    // Exactly one non-empty segment may follow: "/api/" and "/api/a/b" are 404 under any method.
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
      co_return plain_text(404, "not found");
    }
    if (!post) {
      co_return plain_text(405, "method not allowed");
    }
    std::optional<std::string> cmd = decode_segment(rest);
    if (!cmd) {
      co_return plain_text(400, "bad path");
    }
    if (!storage::is_valid_utf8(req.body())) {
      co_return plain_text(400, "request body is not valid UTF-8");
    }
    Task<Response> answer = api(server->ctx, std::move(*cmd), headers_of(req), std::move(req.body()));
    co_return co_await std::move(answer);
  }
  if (target.starts_with(kBridge)) {
    std::string_view rest = target.substr(kBridge.size());
    // "abc/result" is the result route and leaves "abc". A bare "/result", from "/bridge//result",
    // is not: it keeps its slash and ends as 404 below.
    const bool result_route = rest.ends_with(kResult) && rest.size() > kResult.size();
    if (result_route) {
      rest.remove_suffix(kResult.size());
    }
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
      co_return plain_text(404, "not found");
    }
    if (result_route ? !post : !get) {
      co_return plain_text(405, "method not allowed");
    }
    std::optional<std::string> token = decode_segment(rest);
    if (!token) {
      co_return plain_text(400, "bad path");
    }
    if (result_route) {
      co_return bridge_result(server->ctx, *token, headers_of(req), std::move(req.body()));
    }
    co_return bridge_page(server->ctx, *token, headers_of(req));
  }
  co_return plain_text(404, "not found");
}

// Reads what the client still sends (a refused body) before closing, so the
// close does not reset the connection under the answer.
Task<void> drain_and_close(beast::tcp_stream& stream) {
  // Ends the sending side first, so the client sees that the answer is complete while its upload
  // is still being read.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once, not per read, so a client that trickles bytes cannot stretch the drain.
  stream.expires_after(std::chrono::seconds(5));
  std::array<char, 16384> sink{};
  // Gives up after 4 * 2 MiB = 8 MiB, for a client that keeps sending fast.
  for (std::size_t drained = 0; drained < 4 * kMaxBody;) {
    auto [ec, got] = co_await ops::read_some(stream, asio::buffer(sink));
    if (ec) {
      break;
    }
    drained += got;
  }
  stream.close();
}

using ReadResult = ops::IoResult;

// One connection. Idle waits end when `cancel` fires; a request under way is
// answered first, and then the connection closes. Runs on the socket's strand.
Task<void> connection_body(std::shared_ptr<Server> server, tcp::socket socket, std::shared_ptr<Live> live) {
  using namespace asio::experimental::awaitable_operators;
  const runtime::CancelToken& cancel = live->token;
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests: a read may take in the start of the next one, which must not be lost.
  beast::flat_buffer buffer;
  for (;;) {
    if (cancel.is_cancelled()) {
      break;
    }
    if (buffer.size() == 0) {
      // The idle wait: the first byte of the next request, unless one is buffered.
      stream.expires_after(server->options.idle_timeout);
      Task<ReadResult> first = ops::read_some(stream, buffer.prepare(4096));
      Task<void> stopped = cancel.cancelled();
      // The race cancels the loser and waits for it to end, so no read still uses the buffer
      // afterwards. Index 1 means the token fired.
      std::variant<ReadResult, std::monostate> raced = co_await (std::move(first) || std::move(stopped));
      if (raced.index() == 1) {
        break;
      }
      auto [fec, got] = std::get<0>(raced);
      if (fec || got == 0) {
        break;
      }
      // prepare only reserved space; without commit the parser would not see these bytes.
      buffer.commit(got);
    }
    // A parser holds one message, so each round needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxBody);
    stream.expires_after(server->options.request_timeout);
    Task<ReadResult> read = ops::http_read(stream, buffer, parser);
    Task<void> stopped = cancel.cancelled();
    // A token fired here drops a half-read request without an answer, since no command has started
    // yet.
    std::variant<ReadResult, std::monostate> raced = co_await (std::move(read) || std::move(stopped));
    if (raced.index() == 1) {
      break;
    }
    // A command may take long: only reads and writes are timed.
    stream.expires_never();
    const beast::error_code ec = std::get<0>(std::get<0>(raced));
    Response answer;
    bool close = false;
    bool refused = false;
    // Beast's number for HTTP/1.1; a refused request has no parsed version to take over.
    unsigned version = 11;
    if (ec == bhttp::error::body_limit) {
      answer = plain_text(413, "payload too large");
      // refused leads to drain_and_close, because the client may still be sending its body.
      close = refused = true;
    } else if (ec == bhttp::error::header_limit) {
      answer = plain_text(431, "request header fields too large");
      close = refused = true;
    } else if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      // A malformed request: the framework's own refusal.
      answer = plain_text(400, "bad request");
      close = refused = true;
    } else if (ec) {
      // The peer closed or broke off, time ran out or the socket failed, so no answer is sent.
      // end_of_stream and partial_message share the parser's error category, hence their exclusion
      // above.
      break;
    } else {
      bhttp::request<bhttp::string_body> req = parser.release();
      version = req.version();
      // Without a Connection header, HTTP/1.1 stays open and HTTP/1.0 closes.
      close = !req.keep_alive();
      // From here until the answer is written, admit passes this connection over.
      server->set_answering(*live, true);
      try {
        Task<Response> routed = route(server, std::move(req));
        answer = co_await std::move(routed);
      } catch (const std::exception& e) {
        // The exception text goes to the log only; the client gets a fixed body, and the
        // connection can go on.
        log::error(kTarget, "lỗi nội bộ", {{"error", std::string_view(e.what())}});
        answer = plain_text(500, "internal error");
      }
    }
    // A token fired while the command ran takes effect here: the answer still goes out, marked as
    // the last one.
    close = close || cancel.is_cancelled();
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) {
      res.set(name, value);
    }
    res.body() = std::move(answer.body);
    res.keep_alive(!close);
    // Derives the length header from the body, so it must come after the body is set.
    res.prepare_payload();
    // Arms the timer again after expires_never, so a client that does not read cannot hold the
    // connection for good.
    stream.expires_after(server->options.request_timeout);
    auto [wec, wn] = co_await ops::http_write(stream, res);
    (void)wn;
    server->set_answering(*live, false);
    if (wec) {
      break;
    }
    if (refused) {
      co_await drain_and_close(stream);
      co_return;
    }
    if (close) {
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Moves the connection onto its socket's strand: the read raced against the
// token needs one on the multi-threaded executor.
Task<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket, std::shared_ptr<Live> live) {
  // Taken before the socket is moved away on the next line.
  auto strand = socket.get_executor();
  auto body = connection_body(server, std::move(socket), live);
  co_await runtime::on_strand(strand, std::move(body));
  // Frees the slot only after the body, which owns the socket, has finished.
  server->leave(live);
}

// Aborted connections and exhausted descriptors or memory can pass by themselves, so accepting is
// retried; any other error ends serving. The raw values add ENFILE, the system-wide file limit.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec.value() == EMFILE;
}

using StrandSocket = asio::basic_stream_socket<tcp, asio::strand<runtime::Executor>>;
using AcceptResult = std::tuple<boost::system::error_code, StrandSocket>;

// Serves until the token is cancelled, then waits for every connection to
// close. Returns the error that ended serving, if any.
Task<std::optional<std::string>> serve_until_cancelled(std::shared_ptr<Server> server) {
  using namespace asio::experimental::awaitable_operators;
  runtime::TaskSet connections(server->executor, server->cancel);
  std::optional<std::string> failure;
  for (;;) {
    if (server->cancel.is_cancelled()) {
      break;
    }
    // With a strand per socket, handlers of one connection never overlap while different
    // connections run in parallel.
    auto accept = server->acceptor.async_accept(asio::make_strand(server->executor), kTuple);
    Task<void> stopped = server->cancel.cancelled();
    std::variant<AcceptResult, std::monostate> raced = co_await (std::move(accept) || std::move(stopped));
    if (raced.index() == 1) {
      break;
    }
    auto& [ec, socket] = std::get<0>(raced);
    if (ec) {
      if (transient_accept_error(ec)) {
        // Without the pause, a full descriptor table would make accept fail in a tight loop.
        // Cancelling ends the sleep early, and the check at the top of the loop then leaves.
        const bool slept = co_await runtime::sleep_or_cancel(std::chrono::milliseconds(100), server->cancel);
        (void)slept;
        continue;
      }
      failure = ec.message();
      break;
    }
    // Only the static type changes: the executor inside is still the strand, which
    // serve_connection reads back.
    tcp::socket accepted(std::move(socket));
    // A token per connection lets admit close one without touching the others.
    std::shared_ptr<Live> live = server->admit(connections.child_token());
    if (!live) {
      // Every connection is being answered: this one closes unserved.
      continue;
    }
    connections.spawn("control connection", serve_connection(server, std::move(accepted), std::move(live)));
  }
  beast::error_code ignored;
  // Closed before the wait, which has no time limit and lasts as long as the slowest command.
  server->acceptor.close(ignored);
  // Graceful: idle connections have seen the token; busy ones finish their request.
  connections.close();
  co_await connections.wait();
  co_return failure;
}

Task<void> run_server(std::shared_ptr<Server> server) {
  std::optional<std::string> failure;
  // An exception becomes a failure text as well, so the control file is removed however serving
  // ends.
  try {
    failure = co_await serve_until_cancelled(server);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log::warn(kTarget, "HTTP điều khiển dừng", {{"error", *failure}});
  }
  std::error_code ignored;
  // Done after the last connection has closed; a file that is already gone is no error.
  std::filesystem::remove(server->control_path, ignored);
}

}  // namespace

// Completes as soon as the server is set up, not when it stops, and yields the bound port. The
// order matters: listen, then publish the file, then fill ctx, then start accepting.
Task<Result<std::uint16_t>> serve(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                  runtime::CancelToken token, ControlServerOptions options) {
  runtime::Executor executor = co_await asio::this_coro::executor;
  // With 0, admit would find an empty list already full and turn every connection away.
  if (options.max_connections == 0) {
    co_return AppError::invalid("max_connections must be at least 1");
  }
  auto server = std::make_shared<Server>(asio::make_strand(executor), token, options);
  boost::system::error_code ec;
  // With control_port 0 the system picks a free port, which is why the real one is read back from
  // local_endpoint.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), node->config.control_port);
  server->acceptor.open(where.protocol(), ec);
  // The first of open, bind and listen to fail skips the rest, and its error is the one reported.
  if (!ec) {
    server->acceptor.bind(where, ec);
  }
  if (!ec) {
    server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    co_return AppError::network("Could not open the local control port: " + ec.message() + ".");
  }
  const tcp::endpoint bound = server->acceptor.local_endpoint(ec);
  if (ec) {
    co_return AppError::network(ec.message());
  }
  const std::uint16_t port = bound.port();
  VELNAR_CO_TRY_ASSIGN(std::string secret, make_token());
  server->control_path = node->config.data_dir / kControlFileName;
  // The port is listening by now, so a tool that reads the file at once can connect and waits in
  // the backlog until accepting starts.
  VELNAR_CO_TRY(write_control_file(server->control_path, ControlInfo{port, secret}));

  node->bridge->set_port(port);
  if (sink->wants_events()) {
    Task<void> pump = events::run(node, sink, token.child());
    co_await node->spawn_background("ui event pump", std::move(pump));
    Task<void> forwarder = events::forward_uploads(node, sink, token.child());
    co_await node->spawn_background("upload progress forwarder", std::move(forwarder));
  }
  // Moves the secret, node and sink away, so every other use of them has to come earlier.
  server->ctx = Ctx{std::move(secret), std::move(node), std::move(sink), port};
  // Read before server is moved into run_server, whose shared pointer then keeps it alive.
  auto strand = server->acceptor.get_executor();
  asio::co_spawn(strand, run_server(std::move(server)), asio::detached);
  co_return port;
}

}  // namespace velnar::node::api::http
