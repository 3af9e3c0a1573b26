/*
 * Draws a challenge of three word positions from a recovery phrase, keeps it as JSON in the
 * key-value store and later checks the user's answers against it. begin_backup splits the phrase,
 * has Challenge::create hash the chosen words and saves a waiting record; confirm_backup loads
 * that record, calls matches and, on success, overwrites it with the confirmed one. Creation and
 * checking both go through word_hash, so they must keep sharing its normalisation, tag and
 * position byte. The store receives the salt and hashes, not the words.
 */
#include "node/features/keys/backup.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/json_reader.hpp"
#include "node/features/wallet/secret_bytes.hpp"
#include "node/features/wallet/unicode_text.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::keys {
namespace {

// The tag is part of the hashed bytes, so changing its text would make challenges already waiting
// in the store stop matching the right words.
constexpr std::string_view kWordTag = "velnar.backup-word.v1";
static_assert(kWordTag.size() == 21);

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The process's CSPRNG failing is not something a caller can handle.
    throw std::runtime_error("random source failed");
  }
}

// Uniform in [0, bound) by rejection sampling.
std::size_t random_below(std::size_t bound) {
  // The limit is the largest multiple of bound that fits, so below it each remainder is equally
  // likely. With bound 10, UINT64_MAX ends in 5 and the limit in 0, and the top 6 values are drawn
  // again because they would favour remainders 0 to 5.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (true) {
    std::uint64_t v = 0;
    random_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof(v));
    if (v < limit) {
      return static_cast<std::size_t>(v % bound);
    }
  }
}

std::string hex_digits(core::ByteView bytes) { return chain::to_hex(bytes).substr(2); }

}  // namespace

core::JsonResult<Challenge> json_read(const core::JsonValue& v, core::JsonTag<Challenge>) {
  core::ObjectReader r(v, "struct Challenge", 3, {.allow_array = true});
  Challenge c;
  // The reads follow the order of the array form, [indices, salt, hashes]. Reading bytes makes a
  // position such as 256 an error rather than a wrapped value.
  auto indices = r.required<std::vector<std::uint8_t>>("indices");
  c.salt = r.required<std::string>("salt");
  auto hashes = r.required<std::vector<std::string>>("hashes");
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  // The copies below fill fixed arrays of 3, so a longer list would write past their end.
  if (indices.size() != 3) {
    return tl::unexpected(core::JsonError{"invalid length " + std::to_string(indices.size()) + ", expected 3 indices"});
  }
  if (hashes.size() != 3) {
    return tl::unexpected(core::JsonError{"invalid length " + std::to_string(hashes.size()) + ", expected 3 hashes"});
  }
  std::copy(indices.begin(), indices.end(), c.indices.begin());
  std::move(hashes.begin(), hashes.end(), c.hashes.begin());
  return c;
}

core::JsonResult<Backup> json_read(const core::JsonValue& v, core::JsonTag<Backup>) {
  core::ObjectReader r(v, "struct Backup", 2, {.allow_array = true});
  Backup b;
  b.confirmed = r.required<bool>("confirmed");
  b.challenge = r.nullable<Challenge>("challenge");
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return b;
}

CreatedPhrase::~CreatedPhrase() {
  for (auto& w : recovery_phrase) {
    wallet::wipe(w);
  }
}

std::string CreatedPhrase::to_json() const {
  nlohmann::json j = {{"confirm_indices", confirm_indices}, {"recovery_phrase", recovery_phrase}};
  std::string out = j.dump();
  return out;
}

BackupStatus status_of(const Backup& backup) {
  BackupStatus s;
  s.confirmed = backup.confirmed;
  if (backup.challenge) {
    s.confirm_indices = std::vector<std::uint8_t>(backup.challenge->indices.begin(), backup.challenge->indices.end());
  }
  return s;
}

core::Hash word_hash(const core::Bytes32& salt, std::uint8_t position, std::string_view word) {
  // Trimming and lower-casing happen here so that creation and checking treat a word alike: "
  // Winner" and "winner" give one hash. The word is the only part of varying length and comes
  // last, which keeps the boundaries between the parts fixed.
  std::string normal = wallet::to_lower(wallet::trim_space(word));
  const auto* tag = reinterpret_cast<const std::uint8_t*>(kWordTag.data());
  const auto* text = reinterpret_cast<const std::uint8_t*>(normal.data());
  core::Hash h = core::TinyKeccak::hash_parts(
      {core::ByteView(tag, kWordTag.size()), core::ByteView(salt), core::ByteView(&position, 1),
       core::ByteView(text, normal.size())});
  wallet::wipe(normal);
  return h;
}

Challenge Challenge::create(std::span<const std::string> words) {
  // Partial Fisher-Yates: every set of three positions is equally likely.
  std::vector<std::size_t> order(words.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  // With 12 words the draws pick from 12, 11 and then 10 entries, and each swap moves the pick out
  // of the later range, so no position repeats. Fewer than 3 words would bring the bound to 0;
  // begin_backup refuses such a phrase first.
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t j = i + random_below(order.size() - i);
    std::swap(order[i], order[j]);
  }
  std::array<std::size_t, 3> picked{order[0], order[1], order[2]};
  std::sort(picked.begin(), picked.end());
  core::Bytes32 salt{};
  random_bytes(salt.data(), salt.size());
  Challenge c;
  c.salt = hex_digits(salt);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto position = static_cast<std::uint8_t>(std::min<std::size_t>(picked[k] + 1, 255));
    c.indices[k] = position;
    c.hashes[k] = hex_digits(word_hash(salt, position, words[picked[k]]));
  }
  return c;
}

bool Challenge::matches(std::span<const std::string> answers) const {
  auto salt_bytes = chain::from_hex(salt);
  if (salt.size() >= 2 && salt[0] == '0' && (salt[1] == 'x' || salt[1] == 'X')) {
    salt_bytes.reset();  // the stored salt is bare digits
  }
  // An unreadable salt or a wrong number of answers is a plain mismatch. The sizes must be checked
  // before the copy into 32 bytes and the loop over three answers.
  if (!salt_bytes || salt_bytes->size() != 32 || answers.size() != 3) {
    return false;
  }
  core::Bytes32 s{};
  std::copy(salt_bytes->begin(), salt_bytes->end(), s.begin());
  for (std::size_t k = 0; k < 3; ++k) {
    // The digits are compared as text, so stored hashes must be lower-case, whereas the salt may
    // use either case because it is decoded first.
    if (hex_digits(word_hash(s, indices[k], answers[k])) != hashes[k]) {
      return false;
    }
  }
  return true;
}

std::string backup_to_json(const Backup& backup) {
  // Written by hand: the member order is fixed and differs from sorted order.
  std::string out = std::string("{\"confirmed\":") + (backup.confirmed ? "true" : "false");
  if (backup.challenge) {
    const Challenge& c = *backup.challenge;
    out += ",\"challenge\":{\"indices\":[";
    for (std::size_t k = 0; k < 3; ++k) {
      out += (k > 0 ? "," : "") + std::to_string(c.indices[k]);
    }
    out += "],\"salt\":" + nlohmann::json(c.salt).dump() + ",\"hashes\":[";
    for (std::size_t k = 0; k < 3; ++k) {
      out += (k > 0 ? "," : "") + nlohmann::json(c.hashes[k]).dump();
    }
    out += "]}";
  }
  out += "}";
  return out;
}

Result<Backup> backup_from_json(std::string_view text) {
  auto parsed = core::read_json_text<Backup>(text);
  if (!parsed) {
    return AppError::storage("The backup state is corrupted: " + parsed.error().display() + ".");
  }
  return std::move(*parsed);
}

Task<Result<void>> save_backup(db::Pool pool, Backup backup) {
  // Named arguments: GCC 12 mishandles temporaries inside co_await expressions.
  std::string key = kBackupKey;
  std::string text = backup_to_json(backup);
  co_return co_await db::kv_set(std::move(pool), std::move(key), std::move(text));
}

Task<Result<Backup>> load_backup(db::Pool pool) {
  std::string key = kBackupKey;
  VELNAR_CO_TRY_ASSIGN(auto text, co_await db::kv_get(std::move(pool), std::move(key)));
  // No row yet is the normal first state, not an error: neither confirmed nor waiting.
  if (!text) {
    co_return Backup{};
  }
  co_return backup_from_json(*text);
}

Task<Result<CreatedPhrase>> begin_backup(db::Pool pool, std::string phrase) {
  CreatedPhrase created;
  created.recovery_phrase = wallet::split_space(phrase);
  wallet::wipe(phrase);
  if (created.recovery_phrase.size() < 3) {
    co_return AppError::invalid("a backup needs a phrase of at least 3 words");
  }
  Challenge challenge = Challenge::create(created.recovery_phrase);
  created.confirm_indices.assign(challenge.indices.begin(), challenge.indices.end());
  Backup waiting{false, std::move(challenge)};
  // Saved before the words are returned, so a phrase reaches the caller only once its challenge is
  // stored.
  VELNAR_CO_TRY(co_await save_backup(std::move(pool), std::move(waiting)));
  co_return created;
}

Task<Result<bool>> confirm_backup(db::Pool pool, std::vector<std::string> answers) {
  if (answers.size() != 3) {
    co_return AppError::invalid("Type exactly the 3 words you were asked for, in order.");
  }
  VELNAR_CO_TRY_ASSIGN(Backup backup, co_await load_backup(pool));
  // A waiting challenge is examined before the confirmed flag. With no challenge and the flag set,
  // any three answers succeed without being compared.
  if (!backup.challenge) {
    if (backup.confirmed) {
      co_return true;
    }
    co_return AppError::rule(ErrorCode::NotReady, "There is no new phrase waiting for confirmation.");
  }
  const bool right = backup.challenge->matches(answers);
  for (auto& a : answers) {
    wallet::wipe(a);
  }
  // A wrong answer leaves the stored challenge as it was, so the same positions can be tried
  // again.
  if (!right) {
    co_return false;
  }
  Backup confirmed = Backup::confirmed_record();
  VELNAR_CO_TRY(co_await save_backup(std::move(pool), std::move(confirmed)));
  co_return true;
}

}  // namespace velnar::node::keys
