/*
 * Checks the backup challenge at three levels: drawing and matching words, the stored JSON text,
 * and the begin, confirm and load operations against a database in a temporary directory. Expected
 * answers are worked out from a fixed word list and the positions a random challenge reports, so
 * the tests need no control over the random source. The database test runs each coroutine to its
 * end with run_blocking and compares the raw stored text as well as the parsed record.
 */
#include "node/features/keys/backup.hpp"

#include <set>

#include <gtest/gtest.h>

#include "node/shared/db/kv.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::keys {
namespace {

using db::testing::run_blocking;

// legal, winner and thank each stand at two positions (winner at 2 and 10), so a word alone does
// not identify its position.
const std::vector<std::string> kWords = {"legal", "winner", "thank", "year",   "wave",  "sausage",
                                         "worth", "useful", "legal", "winner", "thank", "yellow"};

std::vector<std::string> answers_for(const Challenge& c) {
  // Positions count from 1: position 6 is kWords[5], sausage.
  return {kWords[c.indices[0] - 1], kWords[c.indices[1] - 1], kWords[c.indices[2] - 1]};
}

TEST(Challenge, DrawsThreeAscendingPositionsAndFreshSalts) {
  std::set<std::string> salts;
  std::set<int> seen_positions;
  for (int i = 0; i < 40; ++i) {
    Challenge c = Challenge::create(kWords);
    EXPECT_LT(c.indices[0], c.indices[1]);
    EXPECT_LT(c.indices[1], c.indices[2]);
    EXPECT_GE(c.indices[0], 1);
    EXPECT_LE(c.indices[2], 12);
    EXPECT_EQ(c.salt.size(), 64U);
    for (const auto& h : c.hashes) {
      EXPECT_EQ(h.size(), 64U);
    }
    salts.insert(c.salt);
    seen_positions.insert(c.indices.begin(), c.indices.end());
    EXPECT_TRUE(c.matches(answers_for(c)));
  }
  EXPECT_EQ(salts.size(), 40U);
  // One draw misses a given position with chance 9/12, so 40 draws all miss it about once in
  // 100,000 runs; failing here takes at least three missed positions.
  EXPECT_GE(seen_positions.size(), 10U);  // 40 draws reach nearly every position
}

TEST(Challenge, MatchesNormalisedAnswersInOrderOnly) {
  Challenge c = Challenge::create(kWords);
  // Fixed positions make the expected words winner, sausage and yellow. The position byte is
  // hashed, so the hashes from create no longer fit and are rebuilt below with the same salt.
  c.indices = {2, 6, 12};
  auto salt = *chain::from_hex(c.salt);
  core::Bytes32 s{};
  std::copy(salt.begin(), salt.end(), s.begin());
  for (int k = 0; k < 3; ++k) {
    c.hashes[k] = chain::to_hex(word_hash(s, c.indices[k], kWords[c.indices[k] - 1])).substr(2);
  }
  struct Case {
    std::vector<std::string> answers;
    bool right;
  };
  // Outer white space includes U+3000, written here as the bytes e3 80 80, while a space inside a
  // word counts as a difference. Right words in the wrong order fail because each hash is tied to
  // its rank and position.
  const Case cases[] = {
      {{"winner", "sausage", "yellow"}, true},
      {{"WINNER", "Sausage", "yeLLow"}, true},
      {{" winner\t", "\nsausage\r\n", "\xe3\x80\x80yellow "}, true},
      {{"win ner", "sausage", "yellow"}, false},
      {{"sausage", "winner", "yellow"}, false},
      {{"winner", "sausage"}, false},
      {{"winner", "sausage", "yellow", "yellow"}, false},
      {{"winner", "sausage", "yellowx"}, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::PrintToString(t.answers));
    EXPECT_EQ(c.matches(t.answers), t.right);
  }
  // Upper-case salt digits still read; a salt of the wrong length never matches.
  Challenge upper = c;
  for (char& ch : upper.salt) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  EXPECT_TRUE(upper.matches(cases[0].answers));
  // The first three are 62 digits (31 bytes), an odd 65 digits, and 64 characters ending in one
  // that is not hex.
  for (std::string bad : {c.salt.substr(2), c.salt + "0", c.salt.substr(1) + "g", std::string()}) {
    Challenge broken = c;
    broken.salt = bad;
    EXPECT_FALSE(broken.matches(cases[0].answers));
  }
}

TEST(Challenge, WordHashFullUnicodeLowerCase) {
  core::Bytes32 salt{};
  // In UTF-8, É is c3 89 and é is c3 a9, so lower-casing ASCII letters alone would leave these
  // hashes different.
  EXPECT_EQ(word_hash(salt, 1, "\xc3\x89T\xc3\x89"), word_hash(salt, 1, "\xc3\xa9t\xc3\xa9"));  // ÉTÉ
  EXPECT_NE(word_hash(salt, 1, "abc"), word_hash(salt, 2, "abc"));
  salt[0] = 1;
  EXPECT_NE(word_hash(salt, 1, "abc"), word_hash(core::Bytes32{}, 1, "abc"));
}

TEST(BackupJson, WritesCompactAndReadsLeniently) {
  EXPECT_EQ(backup_to_json(Backup::confirmed_record()), R"({"confirmed":true})");
  Backup waiting{false, Challenge{{1, 5, 12}, std::string(64, 'a'), {std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')}}};
  const std::string text = backup_to_json(waiting);
  EXPECT_EQ(text, R"({"confirmed":false,"challenge":{"indices":[1,5,12],"salt":")" + std::string(64, 'a') +
                      R"(","hashes":[")" + std::string(64, 'b') + R"(",")" + std::string(64, 'c') + R"(",")" +
                      std::string(64, 'd') + R"("]}})");
  auto back = backup_from_json(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, waiting);

  struct Case {
    const char* text;
    std::optional<Backup> expected;  // none: corrupted
  };
  // Unknown members, a null or absent challenge and positional arrays are accepted; a missing or
  // repeated confirmed, a list of two, and 256, which does not fit a byte, are not. The short salt
  // "s" also reads, since its form is checked only when answers are matched.
  const Case cases[] = {
      {R"({"challenge":null,"confirmed":false,"extra":1})", Backup{}},
      {R"({"confirmed":true})", Backup::confirmed_record()},
      {R"([true])", Backup::confirmed_record()},
      {R"([false,[[1,2,3],"s",["a","b","c"]]])", Backup{false, Challenge{{1, 2, 3}, "s", {"a", "b", "c"}}}},
      {R"({"challenge":null})", std::nullopt},
      {R"({"confirmed":true,"confirmed":true})", std::nullopt},
      {R"({"confirmed":false,"challenge":{"indices":[1,2],"salt":"s","hashes":["a","b","c"]}})", std::nullopt},
      {R"({"confirmed":false,"challenge":{"indices":[1,2,256],"salt":"s","hashes":["a","b","c"]}})", std::nullopt},
      {R"({"confirmed":false,"challenge":{"indices":[1,2,3],"hashes":["a","b","c"]}})", std::nullopt},
      {R"({"confirmed":false,"challenge":{"indices":[1,2,3],"salt":"s","hashes":["a","b"]}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = backup_from_json(c.text);
    if (c.expected) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_ERR(r, AppError::Kind::Storage);
      // rfind from position 0 can match only at the start, so this checks the prefix and leaves
      // the reader's detail free to vary.
      EXPECT_EQ(r.error().text().rfind("The backup state is corrupted: ", 0), 0U) << r.error().text();
    }
  }
}

TEST(CreatedPhrase, JsonHasSortedKeys) {
  CreatedPhrase p;
  p.recovery_phrase = {"a", "b"};
  p.confirm_indices = {1, 2, 3};
  EXPECT_EQ(p.to_json(), R"({"confirm_indices":[1,2,3],"recovery_phrase":["a","b"]})");
}

// Gives each test its own database file. The pool is optional because it is opened only in SetUp,
// and dir_ is declared first so that the directory outlives it; TearDown closes the pool before
// either is destroyed.
class BackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.emplace(run_blocking(db::connect(dir_.path() / "node.db")).value()); }
  void TearDown() override { run_blocking(pool_->close()); }
  std::optional<std::string> stored() { return run_blocking(db::kv_get(*pool_, kBackupKey)).value(); }

  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
};

TEST_F(BackupStoreTest, ConfirmFlow) {
  // Nothing stored: the default record, and nothing waits.
  auto none = run_blocking(load_backup(*pool_));
  ASSERT_OK(none);
  EXPECT_EQ(*none, Backup{});
  auto nothing = run_blocking(confirm_backup(*pool_, {"a", "b", "c"}));
  EXPECT_ERR(nothing, ErrorCode::NotReady);
  EXPECT_EQ(nothing.error().text(), "There is no new phrase waiting for confirmation.");

  // Wrong counts fail before the record is read, even a corrupted one.
  ASSERT_OK(run_blocking(db::kv_set(*pool_, kBackupKey, "garbage")));
  for (std::vector<std::string> answers : {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b", "c", "d"}}) {
    auto r = run_blocking(confirm_backup(*pool_, answers));
    EXPECT_ERR(r, AppError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), "Type exactly the 3 words you were asked for, in order.");
  }
  // Three answers pass the count check, so this call reaches the read and reports the unreadable
  // record without overwriting it.
  EXPECT_ERR(run_blocking(confirm_backup(*pool_, {"a", "b", "c"})), AppError::Kind::Storage);
  EXPECT_EQ(stored(), "garbage");  // left as it was

  std::string phrase;
  // A leading newline and double spaces check that splitting yields no empty words.
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    phrase += (i > 0 ? "  " : "\n") + kWords[i];
  }
  auto first = run_blocking(begin_backup(*pool_, phrase));
  ASSERT_OK(first);
  EXPECT_EQ(first->recovery_phrase, kWords);
  // The second call replaces the waiting record, so the positions compared below must be its own.
  auto second = run_blocking(begin_backup(*pool_, phrase));
  ASSERT_OK(second);
  auto record = run_blocking(load_backup(*pool_));
  ASSERT_OK(record);
  ASSERT_TRUE(record->challenge);
  EXPECT_FALSE(record->confirmed);
  EXPECT_EQ(std::vector<std::uint8_t>(record->challenge->indices.begin(), record->challenge->indices.end()),
            second->confirm_indices);
  EXPECT_EQ(status_of(*record), (BackupStatus{false, second->confirm_indices}));

  // Wrong words: false, the same challenge stays.
  const std::string before = *stored();
  auto wrong = run_blocking(confirm_backup(*pool_, {"zoo", "zoo", "zoo"}));
  ASSERT_OK(wrong);
  EXPECT_FALSE(*wrong);
  EXPECT_EQ(stored(), before);

  auto right = run_blocking(confirm_backup(*pool_, answers_for(*record->challenge)));
  ASSERT_OK(right);
  EXPECT_TRUE(*right);
  EXPECT_EQ(stored(), R"({"confirmed":true})");
  // Nothing waits now and the record is confirmed, so these words are not compared.
  auto again = run_blocking(confirm_backup(*pool_, {"any", "three", "words"}));
  ASSERT_OK(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(status_of(*run_blocking(load_backup(*pool_))), (BackupStatus{true, std::nullopt}));
}

}  // namespace
}  // namespace velnar::node::keys
