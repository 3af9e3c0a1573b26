// The node without a window: Node::start with every feature of the build on
// the data folder given (config.json, node key, node.db, keystore), the local
// control port as the application opens it, and what a person would do in the
// window done from the settings file `headless.json` beside config.json:
//
//   {"bind_ip": "127.0.0.1",             the peer endpoint's address (default every interface)
//    "key_file": "wallet.key",           the private key imported when there is no wallet yet
//    "password_file": "password",        the wallet's password (imported with it, unlocked with it)
//    "offer": {"price": "4400000", "capacity_bytes": N, "max_duration": N,
//              "tolerance_bps": 0, "auto_match": true,
//              "direct": true},          hosting on and this offer kept posted; "direct"
//                                        offers the endpoint's own addresses instead of
//                                        its relay address
//    "orders": {"every_seconds": 600, "first_after_seconds": 30, "bytes": 65536,
//               "k": 2, "price": "5000000", "duration": 12}}
//                                        a file of `bytes` random bytes uploaded as an
//                                        order every `every_seconds`
//
// Paths are relative to the data folder. Once all of it holds, one JSON line
// goes to standard output: {"ready": true, "address": ..., "control_port": N,
// "endpoint": ...}; a failure prints {"ready": false, "error": ...} and exits 1.
// SIGINT or SIGTERM stops the node and exits 0. The node's log goes to
// standard error.
//
//   velnar-headless DATA_DIR

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "core/u128.hpp"
#include "node/api/events/event_sink.hpp"
#include "node/api/http/serve.hpp"
#include "node/app/node.hpp"
#include "node/features/keys/backup.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/orders/dto.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/telemetry/log.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace {

using namespace velnar;
using namespace velnar::node;
using nlohmann::json;

constexpr std::string_view kTarget = "velnar_headless";
constexpr std::chrono::seconds kRelayWait{60};
constexpr std::chrono::milliseconds kRelayPoll{200};

struct OfferSettings {
  core::U128 price{};
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = true;
  bool direct = false;
};

struct OrderSettings {
  std::chrono::seconds every{600};
  std::chrono::seconds first_after{30};
  std::uint64_t bytes = 65536;
  std::uint32_t k = 1;
  std::string price;
  std::uint64_t duration = 12;
};

struct Settings {
  std::string bind_ip = "0.0.0.0";
  std::filesystem::path key_file;
  std::filesystem::path password_file;
  std::optional<OfferSettings> offer;
  std::optional<OrderSettings> orders;
};

// The events of the control port go nowhere: no window listens.
class NoEvents final : public api::events::EventSink {
 public:
  void emit(std::string_view, const json&) override {}
  bool wants_events() const override { return false; }
};

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return tl::unexpected(AppError::invalid("cannot read " + path.string()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    return tl::unexpected(AppError::invalid(path.string() + " is empty"));
  }
  return text;
}

Result<Settings> read_settings(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "headless.json";
  VELNAR_TRY_ASSIGN(std::string text, read_text(path));
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    return tl::unexpected(AppError::invalid(path.string() + " is not a JSON object"));
  }
  Settings s;
  try {
    s.bind_ip = j.value("bind_ip", s.bind_ip);
    s.key_file = data_dir / j.value("key_file", std::string("wallet.key"));
    s.password_file = data_dir / j.value("password_file", std::string("password"));
    if (j.contains("offer")) {
      const json& o = j.at("offer");
      auto price = core::u128_from_decimal(o.at("price").get<std::string>());
      if (!price) {
        return tl::unexpected(AppError::invalid("offer.price is not a whole number"));
      }
      s.offer = OfferSettings{*price,
                              o.at("capacity_bytes").get<std::uint64_t>(),
                              o.at("max_duration").get<std::uint64_t>(),
                              o.value("tolerance_bps", std::uint32_t{0}),
                              o.value("auto_match", true),
                              o.value("direct", false)};
    }
    if (j.contains("orders")) {
      const json& o = j.at("orders");
      OrderSettings orders;
      orders.every = std::chrono::seconds(o.at("every_seconds").get<std::uint64_t>());
      orders.first_after = std::chrono::seconds(o.value("first_after_seconds", std::uint64_t{30}));
      orders.bytes = o.value("bytes", orders.bytes);
      orders.k = o.at("k").get<std::uint32_t>();
      orders.price = o.at("price").get<std::string>();
      orders.duration = o.at("duration").get<std::uint64_t>();
      if (orders.every.count() == 0 || orders.bytes == 0) {
        return tl::unexpected(AppError::invalid("orders.every_seconds and orders.bytes must be positive"));
      }
      s.orders = orders;
    }
  } catch (const std::exception& e) {
    return tl::unexpected(AppError::invalid(path.string() + ": " + e.what()));
  }
  return s;
}

// The wallet imported from the key file on the first run, unlocked on later ones.
Task<Result<std::string>> open_wallet(std::shared_ptr<app::Node> node, Settings settings) {
  VELNAR_CO_TRY_ASSIGN(std::string password, read_text(settings.password_file));
  auto stored = co_await node->wallet->get_wallet();
  VELNAR_CO_TRY(stored);
  if (stored->has_value()) {
    auto unlocked = co_await node->keys->unlock(std::move(password));
    VELNAR_CO_TRY(unlocked);
    co_return unlocked->address;
  }
  VELNAR_CO_TRY_ASSIGN(std::string key, read_text(settings.key_file));
  wallet::ImportWalletDto dto(std::move(key), std::move(password));
  auto imported = co_await node->keys->import_wallet(std::move(dto));
  VELNAR_CO_TRY(imported);
  // Nobody types back the 12 words here: the key file is this node's backup.
  auto saved = co_await node->keys->save_backup(keys::Backup::confirmed_record());
  VELNAR_CO_TRY(saved);
  log::info(kTarget, "đã nhập ví từ tệp khoá", {{"address", imported->address}});
  co_return imported->address;
}

bool same_offer(const offers::OfferView& view, const OfferSettings& want) {
  return view.active && view.price == core::u128_to_decimal(want.price) && view.capacity_bytes == want.capacity_bytes &&
         view.max_duration == want.max_duration && view.tolerance_bps == want.tolerance_bps &&
         view.auto_match == want.auto_match;
}

// Hosting on with the offer of the settings posted (again only when it differs
// from the one on chain). The endpoint's own addresses go into the offer when
// `direct`; otherwise its relay address, once the relay has answered.
Task<Result<std::string>> host(std::shared_ptr<app::Node> node, OfferSettings want, runtime::CancelToken quit) {
  std::optional<app::Host> current = co_await node->host();
  if (!current) {
    co_return tl::unexpected(AppError::invalid("config.json has no provider storage folder"));
  }
  std::shared_ptr<offers::OfferService> offers = current->services->offers();
  if (want.direct) {
    VELNAR_CO_TRY_ASSIGN(std::string addr, node->net->addr_json());
    VELNAR_CO_TRY(offers->set_endpoint(addr));
  } else {
    const auto until = std::chrono::steady_clock::now() + kRelayWait;
    while (!node->net->relay_connected()) {
      if (std::chrono::steady_clock::now() >= until) {
        co_return tl::unexpected(AppError::rule(ErrorCode::NotReady, "the relay did not answer within a minute"));
      }
      const bool slept = co_await runtime::sleep_or_cancel(kRelayPoll, quit);
      if (!slept) {
        co_return tl::unexpected(AppError::rule(ErrorCode::NotReady, "stopped"));
      }
    }
  }
  auto on = co_await node->set_hosting(true);
  VELNAR_CO_TRY(on);
  auto posted = co_await offers->get_offer();
  VELNAR_CO_TRY(posted);
  if (!posted->has_value() || !same_offer(**posted, want)) {
    offers::OfferInput input{want.price, want.capacity_bytes, want.max_duration, want.tolerance_bps, want.auto_match};
    auto sent = co_await offers->post_offer(input);
    VELNAR_CO_TRY(sent);
    log::info(kTarget, "đã đăng chào giá", {{"price", core::u128_to_decimal(want.price)}, {"tx", *sent}});
  }
  co_return offers->endpoint().value_or("");
}

Result<void> write_random(const std::filesystem::path& path, std::uint64_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::mt19937_64 rng(std::random_device{}());
  std::vector<std::uint64_t> words((bytes + 7) / 8);
  for (auto& w : words) {
    w = rng();
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
  out.close();
  if (!out) {
    return tl::unexpected(AppError::invalid("cannot write " + path.string()));
  }
  return Result<void>();
}

// Files of earlier rounds, long since prepared and sent, are removed.
void remove_older(const std::filesystem::path& dir, std::filesystem::file_time_type before) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code item;
    if (entry.is_regular_file(item) && entry.last_write_time(item) < before) {
      std::filesystem::remove(entry.path(), item);
    }
  }
}

// One upload of fresh random bytes every `every`; a failed round is logged and
// the next one comes as planned.
Task<void> place_orders(std::shared_ptr<app::Node> node, std::filesystem::path dir, OrderSettings s,
                        runtime::CancelToken token) {
  std::chrono::seconds wait = s.first_after;
  for (;;) {
    const bool slept = co_await runtime::sleep_or_cancel(wait, token);
    if (!slept) {
      co_return;
    }
    wait = s.every;
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::filesystem::path file = dir / ("order-" + std::to_string(stamp.count()) + ".bin");
    auto tidy = [dir, every = s.every, file, bytes = s.bytes]() -> Result<void> {
      remove_older(dir, std::filesystem::file_time_type::clock::now() - 3 * every);
      return write_random(file, bytes);
    };
    Result<void> written = co_await runtime::blocking(std::move(tidy));
    if (!written) {
      log::warn(kTarget, "không ghi được tệp để thuê", {{"error", written.error()}});
      continue;
    }
    orders::StartUploadDto dto;
    dto.path = file.string();
    dto.k = s.k;
    dto.price = s.price;
    dto.duration = s.duration;
    auto started = co_await node->orders()->start_upload(std::move(dto));
    if (!started) {
      log::warn(kTarget, "không đặt được lệnh thuê", {{"error", started.error()}});
      continue;
    }
    log::info(kTarget, "đã gửi một lệnh thuê", {{"file", file.filename().string()}, {"bytes", s.bytes}});
  }
}

struct Run {
  std::shared_ptr<app::Node> node;
  runtime::CancelToken quit;
  bool stop_asked = false;
  bool starting = true;
  int status = 0;
};

void say(const json& line) { std::cout << line.dump() << std::endl; }

Task<Result<json>> bring_up(std::filesystem::path data_dir, Settings settings, std::shared_ptr<Run> run) {
  auto loaded = config::Config::load(data_dir);
  VELNAR_CO_TRY(loaded);
  app::NodeOptions options;
  options.bind_ip = settings.bind_ip;
  auto started = co_await app::Node::start(*std::move(loaded), std::move(options));
  VELNAR_CO_TRY(started);
  run->node = *started;
  std::shared_ptr<api::events::EventSink> sink = std::make_shared<NoEvents>();
  auto port = co_await api::http::serve(run->node, std::move(sink), run->node->cancel_token());
  VELNAR_CO_TRY(port);
  auto address = co_await open_wallet(run->node, settings);
  VELNAR_CO_TRY(address);
  json ready{{"ready", true}, {"address", *address}, {"control_port", *port}, {"endpoint", nullptr}};
  if (settings.offer) {
    auto endpoint = co_await host(run->node, *settings.offer, run->quit);
    VELNAR_CO_TRY(endpoint);
    ready["endpoint"] = *endpoint;
    ready["price"] = core::u128_to_decimal(settings.offer->price);
  }
  if (settings.orders) {
    if (!run->node->orders()) {
      co_return tl::unexpected(AppError::invalid("config.json does not take the renter role"));
    }
    co_await run->node->spawn_background(
        "place_orders", place_orders(run->node, data_dir / "orders", *settings.orders, run->node->cancel_token().child()));
  }
  co_return ready;
}

Task<void> stop(std::shared_ptr<Run> run) {
  if (run->node) {
    co_await run->node->shutdown();
    co_await run->node->net->close();
    log::info(kTarget, "node đã dừng");
  }
}

Task<void> start(std::filesystem::path data_dir, std::shared_ptr<Run> run) {
  auto settings = read_settings(data_dir);
  Result<json> up = tl::unexpected(AppError::invalid("no settings"));
  if (!settings) {
    up = tl::unexpected(settings.error());
  } else {
    up = co_await bring_up(data_dir, *settings, run);
  }
  run->starting = false;
  if (!up && run->stop_asked) {
    log::info(kTarget, "node dừng trước khi sẵn sàng", {{"error", up.error()}});
  } else if (!up) {
    log::error(kTarget, "node không khởi động được", {{"error", up.error()}});
    say({{"ready", false}, {"error", up.error().display()}});
    run->status = 1;
  } else if (!run->stop_asked) {
    log::info(kTarget, "node đã sẵn sàng", {{"address", up->value("address", "")}});
    say(*up);
    co_return;
  }
  co_await stop(run);
}

}  // namespace

int main(int argc, char** argv) {
  telemetry::init();
  if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
    std::cerr << "usage: velnar-headless DATA_DIR\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  boost::asio::io_context context;
  auto run = std::make_shared<Run>();
  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec || run->stop_asked) {
      return;
    }
    run->stop_asked = true;
    run->quit.cancel();
    // A start under way stops the node itself once it has come back.
    if (!run->starting) {
      boost::asio::co_spawn(context, stop(run), boost::asio::detached);
    }
  });
  boost::asio::co_spawn(context, start(data_dir, run), [&](std::exception_ptr e) {
    if (e) {
      say({{"ready", false}, {"error", "internal error"}});
      run->status = 1;
      signals.cancel();
    } else if (run->status != 0 || run->stop_asked) {
      signals.cancel();
    }
  });
  // Runs until the node's tasks, the control port and the signal wait have all ended.
  context.run();
  return run->status;
}
