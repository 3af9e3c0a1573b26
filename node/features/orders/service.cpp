/*
 * Serves the renter's side of an order: it turns records into JSON, rebuilds prepared uploads from
 * database rows, records placed orders, deletes staging folders and builds the file lists. A
 * pending row becomes a Ready again through recorded_ready, to which stored_ready adds a check of
 * the shard files on disk. finish takes a Ready and its row through record_order, which writes the
 * chain index and then the local file row, and deletes the pending row last. list_files works the
 * other way, joining indexed orders with their slots, local rows and manifests. The methods here
 * use the shared dependencies and the progress channel but do not touch the map of running jobs or
 * its lock.
 */
#include "node/features/orders/service.hpp"
#include "node/features/orders/kill_points.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "codec/manifest.hpp"
#include "codec/stream.hpp"
#include "core/json_reader.hpp"
#include "core/u128.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/quoting.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::orders {
namespace {

constexpr std::string_view kTarget = "velnar_node::features::orders::service";
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Clamps instead of wrapping: 2^63 becomes 2^63 - 1, where a plain cast would give a negative
// number. Times, sizes and order ids pass through here on their way to signed fields.
std::int64_t saturate(std::uint64_t v) { return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v); }

// An absent value becomes JSON null, so the key stays in the object and a record has the same keys
// whether or not the value is set.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// The row's price as the index records it: an optional "+", then digits; 0 otherwise.
U128 recorded_price(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text).value_or(0);
}

std::string lower(std::string s) {
  for (char& c : s) {
    // The cast to unsigned char is required: std::tolower has undefined behaviour for a negative
    // char, which a byte above 0x7F can be.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// The path's text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    // The smallest code point that needs this many bytes. It catches overlong forms: C0 80 decodes
    // to 0, which is below 0x80, so it is refused.
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // A byte that cannot start a sequence leaves len at 0, and a sequence cut off by the end of
    // the text fails the length test. Both must be settled first, because the loop below reads up
    // to len - 1 bytes ahead.
    bool ok = len != 0 && i + len <= in.size();
    // The mask keeps the payload bits of the lead byte. For C3 A9, len is 2 and the mask 0x1F,
    // giving 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (std::size_t j = 1; ok && j < len; ++j) {
      ok = (s[i + j] & 0xC0) == 0x80;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    // Surrogates and values past U+10FFFF fit the bit pattern but are not valid UTF-8.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text after a broken sequence survives. E2 82 41 gives
      // two U+FFFD, one for E2 and one for 82, and then the letter A.
      ++i;
    }
  }
  return out;
}

// True when `path` lies strictly inside `root` (both made absolute and normal).
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) {
    return false;
  }
  const auto r = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) {
    return false;
  }
  // Compares whole path components, not text prefixes. With root /d/staging, /d/staging/pending-7
  // gives "pending-7" and passes, /d/staging-x/a gives "../staging-x/a" and is refused, and the
  // root itself gives "." and is refused, so the staging folder as a whole can never be the
  // target.
  auto rel = p.lexically_relative(r);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return false;
  }
  // A link on the way could lead out; compare the real folders of the parent.
  const auto parent = std::filesystem::weakly_canonical(p.parent_path(), ec);
  // The weakly canonical form resolves the links in the part of the path that exists and accepts a
  // tail that does not, so a folder that is already gone can still be judged.
  const auto real_root = std::filesystem::weakly_canonical(r, ec);
  if (ec) {
    return false;
  }
  // Here "." is accepted, since it means the folder sits directly under the root, as the pending
  // folders do. The last component itself is not resolved; if it is a link, remove_all deletes the
  // link and not its target.
  auto real_rel = parent.lexically_relative(real_root);
  return !real_rel.empty() && *real_rel.begin() != "..";
}

// Suspends the coroutine on a timer of its own executor, so the thread stays free for other tasks.
// Zero or a negative pause returns without creating a timer.
Task<void> pause_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) {
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// ---- records ----

void to_json(nlohmann::json& out, const UploadProgressOut& r) {
  out = nlohmann::json{{"upload_id", r.upload_id},
                       {"status", opt(r.status)},
                       {"percent", r.percent},
                       {"order_id", opt(r.order_id)},
                       {"error", opt(r.error)}};
}

// order_id comes out as null for records built by pending_out, which leaves it unset.
void to_json(nlohmann::json& out, const PendingUploadOut& r) {
  out = nlohmann::json{{"order_id", opt(r.order_id)}, {"upload_id", r.upload_id}, {"name", r.name},
                       {"kind", r.kind},              {"size_bytes", r.size_bytes}, {"created_at", r.created_at},
                       {"status", r.status},          {"percent", r.percent},     {"error", opt(r.error)},
                       {"price", r.price},            {"duration", r.duration},   {"k", r.k},
                       {"total_slots", r.total_slots}};
}

void to_json(nlohmann::json& out, const OrderProgressOut& r) {
  out = nlohmann::json{{"order_id", r.order_id},
                       {"stage", r.stage},
                       {"matched_slots", r.matched_slots},
                       {"total_slots", r.total_slots}};
}

void to_json(nlohmann::json& out, const FileOut& r) {
  out = nlohmann::json{{"name", r.name},
                       {"state", r.state},
                       {"price", r.price},
                       {"order_id", r.order_id},
                       {"size_bytes", r.size_bytes},
                       {"created_at", r.created_at},
                       {"total_slots", r.total_slots},
                       {"k", r.k},
                       {"matched_slots", r.matched_slots},
                       {"open_slots", r.open_slots},
                       {"terminated_slots", r.terminated_slots},
                       {"duration", r.duration},
                       {"is_public", r.is_public}};
}

// Entry i of roots and of leaf_counts both describe shard i. The two lists must stay equally long
// and in shard order, which recorded_ready also demands of stored rows.
Ready ready_of(const upload::PreparedFile& prepared) {
  Ready r;
  r.name = prepared.name;
  r.manifest = prepared.manifest;
  r.staging = prepared.dir;
  r.plaintext_len = prepared.plaintext_len;
  r.layout = codec::Layout{prepared.k, prepared.n, prepared.shard_bytes, prepared.data_len};
  r.roots.reserve(prepared.shards.size());
  r.leaf_counts.reserve(prepared.shards.size());
  for (const auto& shard : prepared.shards) {
    r.roots.push_back(shard.root);
    r.leaf_counts.push_back(shard.leaf_count);
  }
  return r;
}

// ---- Job ----

Job::Job() : Job(runtime::make_watch<std::uint8_t>(0)) {}

// Taking the pair as one argument keeps both ends of the same watch cell together: the sender goes
// into the control, and the job keeps the receiver that progress() hands out.
Job::Job(std::pair<runtime::WatchSender<std::uint8_t>, runtime::WatchReceiver<std::uint8_t>> cell)
    : control_(std::move(cell.first)), progress_(std::move(cell.second)) {}

// The control goes first because stopped() looks only at the token; in the other order a job could
// already read as stopped while its control had not been cancelled.
void Job::stop() const {
  control_.cancel();
  token_.cancel();
}

// ---- small functions ----

AppError rejected_in_metamask() { return AppError::rule(ErrorCode::Unauthorized, std::string(kRejectedInMetamaskMessage)); }

AppError not_found() { return AppError::not_found(std::string(kUploadGoneMessage)); }

Result<std::int64_t> upload_id(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. "+-5" must
  // then be refused here, or it would go on as the valid text "-5".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return AppError::invalid(std::string(kBadUploadIdMessage));
    }
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // At least one digit must follow the sign, and parsing must reach the end of the text. " +42 "
  // gives 42 and "-7" gives -7, while "", "-", "12a" and 9223372036854775808, one past the range,
  // are refused.
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) || ec != std::errc() ||
      end != text.data() + text.size()) {
    return AppError::invalid(std::string(kBadUploadIdMessage));
  }
  return value;
}

PendingUploadOut pending_out(const PendingRow& row) {
  PendingUploadOut out;
  out.upload_id = std::to_string(row.id);
  out.name = row.name;
  out.kind = row.folder != 0 ? "folder" : "file";
  out.size_bytes = row.size;
  out.created_at = row.created_at;
  out.status = row.status;
  // The row's percent is not relied on to be in range: a stored 120 is shown as 100 and a negative
  // value as 0.
  out.percent = std::clamp<std::int64_t>(row.percent, 0, 100);
  out.error = row.error;
  out.price = row.price;
  out.duration = row.duration;
  out.k = row.k;
  // An order has three slots for each k, so k = 10 gives 30. The bounds are tested by division
  // before multiplying, because signed overflow is undefined behaviour; beyond them the result
  // sticks at the nearest limit.
  if (row.k > kI64Max / 3) {
    out.total_slots = kI64Max;
  } else if (row.k < std::numeric_limits<std::int64_t>::min() / 3) {
    out.total_slots = std::numeric_limits<std::int64_t>::min();
  } else {
    out.total_slots = row.k * 3;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  // ICU takes lengths as 32-bit signed integers, so the text must be shorter than 2^31 bytes.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string file_state(std::int64_t open, std::int64_t matched, std::int64_t terminated, std::int64_t cancelled,
                       std::int64_t withdrawn) {
  // The order of the tests is the priority of the states. One terminated slot makes the order
  // degraded whatever the rest are; with none, 20 open and 10 matched slots give "partial".
  // Withdrawn and cancelled slots decide only when no slot is open or matched, and withdrawn wins
  // over cancelled. All counts at zero give "stored", which is why list_files counts unread slots
  // as open.
  if (terminated > 0) {
    return "degraded";
  }
  if (open > 0) {
    return matched > 0 ? "partial" : "matching";
  }
  if (matched > 0) {
    return "stored";
  }
  if (withdrawn > 0) {
    return "expired";
  }
  if (cancelled > 0) {
    return "cancelled";
  }
  return "stored";
}

namespace {

// The location check runs once, before the first attempt, so a refused path is neither retried nor
// touched. Both paths are taken by value because the coroutine outlives the caller's arguments
// while it is suspended.
Task<Result<void>> remove_inside(std::filesystem::path folder, std::filesystem::path root, int attempts,
                                 std::chrono::milliseconds pause) {
  if (!inside(folder, root)) {
    log::warn(kTarget, "bỏ qua thư mục tạm nằm ngoài thư mục staging", {{"path", folder.string()}});
    co_return AppError::storage("The folder " + folder.string() + " is outside the staging folder.");
  }
  std::string last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The callable owns a copy of the path and reports failure through its return value: an empty
    // error code for success, a set one for a file system error, nullopt for an exception.
    auto remove = [path = folder]() -> std::optional<std::error_code> {
      std::error_code ec;
      try {
        std::filesystem::remove_all(path, ec);
      } catch (...) {
        return std::nullopt;  // the blocking task itself failed
      }
      return ec;
    };
    // Deleting a large tree can take long, so it runs through the blocking helper and not directly
    // in the coroutine.
    const std::optional<std::error_code> outcome = co_await runtime::blocking(std::move(remove));
    // A folder that has already disappeared counts as deleted, so repeating a removal after an
    // earlier success does no harm.
    if (outcome && (!*outcome || *outcome == std::errc::no_such_file_or_directory)) {
      co_return Result<void>();
    }
    last = outcome ? outcome->message() : std::string("background task failed");
    co_await pause_for(pause);
  }
  std::string text(kRemoveStagingMessage);
  // kRemoveStagingMessage must keep its {} placeholder: without it find returns npos and replace
  // throws. Only the reason of the last attempt reaches the user.
  text.replace(text.find("{}"), 2, last);
  co_return AppError::storage(std::move(text));
}

}  // namespace

Task<Result<void>> remove_staging(std::filesystem::path folder, std::filesystem::path root,
                                  std::chrono::milliseconds pause) {
  co_return co_await remove_inside(std::move(folder), std::move(root), kRemoveStagingAttempts, pause);
}

Task<Result<void>> remove_staging_once(std::filesystem::path folder, std::filesystem::path root) {
  co_return co_await remove_inside(std::move(folder), std::move(root), 1, std::chrono::milliseconds(0));
}

// ---- OrdersService ----

OrdersService::OrdersService(OrdersDeps deps, UploadWaits waits)
    : deps_(std::move(deps)),
      uploads_(runtime::make_broadcast<UploadProgressOut>(kUploadProgressCapacity).first),
      waits_(waits) {}

std::shared_ptr<OrdersService> build(OrdersDeps deps, UploadWaits waits) {
  return std::make_shared<OrdersService>(std::move(deps), waits);
}

std::int64_t OrdersService::now() const { return saturate(deps_.clock->now()); }

// Upload 7 maps to staging/pending-7. The name depends on the row id alone, so the folder can be
// found again after a restart, and it lies directly under the root that removal insists on.
std::filesystem::path OrdersService::staging_of(std::int64_t upload_id) const {
  return deps_.staging / ("pending-" + std::to_string(upload_id));
}

void OrdersService::publish(std::int64_t upload_id, std::optional<std::string> status, std::uint8_t percent,
                            std::optional<std::uint64_t> order_id, std::optional<std::string> error) const {
  UploadProgressOut record;
  record.upload_id = std::to_string(upload_id);
  record.status = std::move(status);
  record.percent = percent;
  if (order_id) {
    record.order_id = std::to_string(*order_id);
  }
  record.error = std::move(error);
  // Inside this const method uploads_ is const too, so the record is sent through a local copy of
  // the sender.
  auto sender = uploads_;
  sender.send(std::move(record));
}

runtime::BroadcastReceiver<UploadProgressOut> OrdersService::subscribe_uploads() const { return uploads_.subscribe(); }

// Builds on recorded_ready, which needs only the row, and then requires files 0 to n - 1 in the
// upload's folder. The staging path is set only after every file has passed, so a Ready returned
// here has its shards in place.
std::optional<Ready> OrdersService::stored_ready(const PendingRow& row) const {
  auto ready = recorded_ready(row);
  if (!ready) {
    return std::nullopt;
  }
  const auto folder = staging_of(row.id);
  for (std::uint32_t i = 0; i < ready->layout.n; ++i) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(folder / upload::shard_file_name(i), ec);
    // The size must match exactly, so a file that is too long is refused just like a short one.
    if (ec || size != ready->layout.shard_bytes) {
      return std::nullopt;
    }
  }
  ready->staging = folder;
  return ready;
}

std::optional<Ready> OrdersService::recorded_ready(const PendingRow& row) {
  // The range tests come before any cast: a negative length or a k beyond 32 bits would otherwise
  // wrap into a plausible but wrong layout.
  if (!row.plaintext_len || *row.plaintext_len < 0 || row.k < 0 ||
      row.k > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()) || !row.roots || !row.leaf_counts ||
      !row.manifest) {
    return std::nullopt;
  }
  std::vector<std::string> root_texts;
  std::vector<std::uint64_t> counts;
  try {
    const auto roots = nlohmann::json::parse(*row.roots);
    const auto leaves = nlohmann::json::parse(*row.leaf_counts);
    if (!roots.is_array() || !leaves.is_array()) {
      return std::nullopt;
    }
    for (const auto& r : roots) {
      if (!r.is_string()) {
        return std::nullopt;
      }
      root_texts.push_back(r.get<std::string>());
    }
    for (const auto& c : leaves) {
      // The parser marks non-negative integers as unsigned, so -1, 2.0 and "2" all make the row
      // unusable instead of being converted.
      if (!c.is_number_unsigned()) {
        return std::nullopt;
      }
      counts.push_back(c.get<std::uint64_t>());
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  const auto plaintext_len = static_cast<std::uint64_t>(*row.plaintext_len);
  // The layout is not read from the row but computed again from the plaintext length and k. The
  // number of shards it yields is then the yardstick for the stored lists.
  auto layout = codec::Layout::create(codec::ciphertext_len(plaintext_len), static_cast<std::uint32_t>(row.k));
  if (!layout) {
    return std::nullopt;
  }
  Ready ready;
  for (const auto& text : root_texts) {
    std::string_view hex = text;
    if (hex.starts_with("0x")) {
      hex.remove_prefix(2);
    }
    // One 0x prefix has been taken off by now. A second one, as in 0x0x12, makes the row unusable,
    // and so does an upper-case 0X.
    if (hex.starts_with("0x") || hex.starts_with("0X")) {
      return std::nullopt;
    }
    auto bytes = chain::from_hex(hex);
    if (!bytes || bytes->size() != 32) {
      return std::nullopt;
    }
    core::Bytes32 root{};
    std::copy(bytes->begin(), bytes->end(), root.begin());
    ready.roots.push_back(root);
  }
  // Each shard needs one root and one leaf count. With a layout of 30 shards, 29 roots or 31
  // counts mean the row does not describe this file.
  if (ready.roots.size() != counts.size() || ready.roots.size() != layout->n) {
    return std::nullopt;
  }
  ready.name = row.name;
  ready.leaf_counts = std::move(counts);
  ready.manifest = *row.manifest;
  ready.plaintext_len = plaintext_len;
  ready.layout = *layout;
  return ready;
}

// The orders:: qualifier is needed in these forwarding methods: inside the class the plain name
// finds the member itself, not the free function that does the work.
Task<Result<Terms>> OrdersService::terms(U128 price, std::uint64_t shard_bytes, std::uint64_t duration) const {
  co_return co_await orders::terms(*deps_.chain, price, shard_bytes, duration);
}

Task<Result<QuoteOut>> OrdersService::quote(Pricing pricing, std::uint64_t shard_bytes, std::uint64_t duration,
                                            std::uint32_t k) const {
  co_return co_await orders::quote(*deps_.chain, *deps_.sync, pricing, shard_bytes, duration, k);
}

Task<Result<UploadPlanOut>> OrdersService::plan(std::string path, std::uint32_t k) const {
  co_return co_await orders::plan(std::move(path), k);
}

// Awaiting here, and not just handing back the inner task, keeps quote alive in this coroutine's
// frame until the fee estimate is done.
Task<Result<std::string>> OrdersService::estimate_place_fee(QuoteOut quote) const {
  co_return co_await orders::estimate_place_fee(*deps_.chain, quote);
}

Task<Result<std::uint32_t>> OrdersService::default_k() const { co_return co_await orders::default_k(*deps_.chain, *deps_.sync); }

Task<Result<void>> OrdersService::record_order(Ready ready, PendingRow row, std::uint64_t order_id) const {
  chain_sync::NewOrder order;
  order.order_id = order_id;
  order.price = recorded_price(row.price);
  // A negative stored duration becomes 0, since the cast would turn -1 into 2^64 - 1.
  order.duration = row.duration < 0 ? 0 : static_cast<std::uint64_t>(row.duration);
  bool fallback = false;
  auto terms_result = co_await terms(order.price, ready.layout.shard_bytes, order.duration);
  if (terms_result) {
    order.step = terms_result->step;
    order.checks = terms_result->checks;
    order.per_check = terms_result->per_check;
  } else {
    // Without terms, the order is described as one check per unit of duration, each paying
    // nothing: a duration of 100 gives step 1, 100 checks and 0 per check.
    order.step = 1;
    order.checks = order.duration;
    order.per_check = 0;
    fallback = true;
  }
  auto address = co_await deps_.chain->my_address();
  if (address) {
    // The owner is stored in lower case, so the mixed-case and plain spellings of one address give
    // the same text.
    order.owner = lower(*address);
  } else {
    fallback = true;
  }
  order.shard_bytes = ready.layout.shard_bytes;
  order.k = ready.layout.k;
  order.roots = ready.roots;
  order.leaf_counts = ready.leaf_counts;
  order.manifest = ready.manifest;
  // Fallback values never replace an order row the index read from the chain.
  auto recorded = co_await deps_.sync->record_placed(std::move(order), fallback);
  if (!recorded) {
    log::warn(kTarget, kRecordIndexWarning, {{"order_id", order_id}, {"error", recorded.error()}});
  }
  reach_point("record_order");
  // A placement recorded without its shards has no staging folder to point to.
  std::optional<std::string> staging;
  if (!ready.staging.empty()) {
    staging = lossy_utf8(ready.staging.string());
  }
  co_return co_await repo::insert_file(deps_.pool, saturate(order_id), ready.name, saturate(ready.plaintext_len),
                                       std::move(staging), now());
}

Task<Result<void>> OrdersService::finish(Ready ready, PendingRow row, std::uint64_t order_id) const {
  // The id is copied first because row is moved into record_order on the next line.
  const std::int64_t id = row.id;
  // An error here returns before the delete, so the pending row remains until the local file row
  // has been written. Deleting first could lose the upload from both lists.
  VELNAR_CO_TRY(co_await record_order(std::move(ready), std::move(row), order_id));
  co_return co_await repo::delete_pending(deps_.pool, id);
}

Task<Result<void>> OrdersService::remove_staging(std::filesystem::path folder, std::chrono::milliseconds pause) const {
  co_return co_await orders::remove_staging(std::move(folder), deps_.staging, pause);
}

// Reads that only enrich the list may fail: without the root key, names fall back to simpler ones.
// A failed read of the local files, the orders or the slots of one order ends the whole listing
// with that error.
Task<Result<std::vector<FileOut>>> OrdersService::list_files() const {
  std::string address;
  if (auto a = co_await deps_.chain->my_address()) {
    address = std::move(*a);
  }
  std::optional<core::Bytes32> key;
  if (auto k = co_await deps_.keys->root_key()) {
    key = *k;
  }
  VELNAR_CO_TRY_ASSIGN(std::vector<LocalFile> local, co_await repo::files(deps_.pool));
  VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::OrderRow> orders, co_await deps_.sync->orders_by_owner(address));
  std::vector<FileOut> out;
  out.reserve(orders.size());
  for (const auto& order : orders) {
    const auto order_id = static_cast<std::uint64_t>(order.order_id < 0 ? 0 : order.order_id);
    VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::SlotRow> slots, co_await deps_.sync->slots(order_id));
    // The index is the slot's status: 0 open, 1 matched, 2 terminated, 3 cancelled, 4 withdrawn,
    // in the order file_state takes them. A status outside this range is not counted, which also
    // keeps the array access in bounds.
    std::int64_t counts[5] = {0, 0, 0, 0, 0};
    for (const auto& s : slots) {
      if (s.status >= 0 && s.status < 5) {
        ++counts[s.status];
      }
    }
    // The index writes an order's row before its slots. A slot not read yet
    // counts as open, as every slot starts, so a new order never lists as
    // stored before its slots are known.
    if (order.n > static_cast<std::int64_t>(slots.size())) {
      // With n = 30 and 12 slots read, 10 matched and 2 open, the open count becomes 2 + 18 = 20
      // and the state is "partial".
      counts[0] += order.n - static_cast<std::int64_t>(slots.size());
    }
    // Points into local, which must therefore stay unchanged while the loop runs. Null means that
    // this node has no file row for the order.
    const LocalFile* file = nullptr;
    for (const auto& f : local) {
      if (f.order_id == order.order_id) {
        file = &f;
        break;
      }
    }
    std::optional<codec::Manifest> manifest;
    // The manifest is sealed, so its name and size are available only with the root key. One that
    // does not open is ignored and the order is still listed.
    if (key && order.manifest) {
      if (auto opened = codec::manifest::open(*key, *order.manifest)) {
        manifest = std::move(*opened);
      }
    }
    FileOut f;
    // The local row is preferred, then the opened manifest, then a name made from the id, such as
    // order-12 with size 0. The creation time has no manifest step and falls back to the time the
    // order was placed.
    f.name = file ? file->name : manifest ? manifest->name : "order-" + std::to_string(order.order_id);
    f.size_bytes = file ? file->size : manifest ? saturate(manifest->plaintext_len) : 0;
    f.created_at = file ? file->created_at : order.placed_at;
    f.state = file_state(counts[0], counts[1], counts[2], counts[3], counts[4]);
    f.price = order.price;
    f.order_id = order.order_id;
    f.total_slots = order.n;
    f.k = order.k;
    f.matched_slots = counts[1];
    f.open_slots = counts[0];
    f.terminated_slots = counts[2];
    f.duration = order.duration;
    f.is_public = order.file_key.has_value();
    out.push_back(std::move(f));
  }
  co_return out;
}

Task<Result<std::vector<PendingUploadOut>>> OrdersService::list_pending_uploads(
    std::optional<std::string> search) const {
  // The search text is lower-cased once, before the loop. No search text and an empty one both
  // list every row.
  const std::optional<std::string> needle = search ? std::optional<std::string>(unicode_lower(*search)) : std::nullopt;
  VELNAR_CO_TRY_ASSIGN(std::vector<PendingRow> rows, co_await repo::pending_list(deps_.pool));
  std::vector<PendingUploadOut> out;
  for (const auto& row : rows) {
    // Both sides are UTF-8 lower-cased by the same function, so a plain byte search finds whole
    // characters. Rows keep the order in which pending_list returned them.
    if (!needle || needle->empty() || unicode_lower(row.name).find(*needle) != std::string::npos) {
      out.push_back(pending_out(row));
    }
  }
  co_return out;
}

}  // namespace velnar::node::orders
