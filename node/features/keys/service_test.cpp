#include "node/features/keys/service.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "codec/keys.hpp"
#include "node/features/wallet/repo.hpp"
#include "node/features/wallet/testing/wallet_fixture.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::keys {
namespace {

using wallet::ImportWalletDto;
using wallet::WalletKind;
using wallet::testing::kAbandon;
using wallet::testing::kAbandonAddress;
using wallet::testing::kAnvil;
using wallet::testing::kAnvilAddress;
using wallet::testing::kAnvilKey;

constexpr const char* kPassword = "correct horse";
const core::Address kMetamask = *chain::parse_address("0x00000000000000000000000000000000000000aa");

core::Bytes32 root_of_phrase(const char* phrase) {
  auto secret = wallet::secret_of_phrase(phrase);
  return codec::root_key_from_secret_key(secret->bytes());
}

class KeysTest : public wallet::testing::WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    keys_ = build(*pool_, dir_.path(), wallet_);
  }
  void TearDown() override {
    keys_.reset();
    WalletFixture::TearDown();
  }
  // The node after a restart: fresh services over the same database and folder.
  void restart() {
    wallet_ = make_wallet();
    ASSERT_OK(run(wallet_->restore()));
    keys_ = build(*pool_, dir_.path(), wallet_);
  }
  KeysStatus status() { return run(keys_->status()).value(); }
  std::optional<std::string> kv(const char* key) { return run(db::kv_get(*pool_, key)).value(); }
  // Confirms the waiting challenge with the right words of `phrase`.
  void confirm(const std::vector<std::string>& words) {
    auto record = run(keys_->backup()).value();
    ASSERT_TRUE(record.challenge);
    std::vector<std::string> answers;
    for (auto i : record.challenge->indices) {
      answers.push_back(words[i - 1]);
    }
    auto ok = run(keys_->confirm_backup(answers));
    ASSERT_OK(ok);
    ASSERT_TRUE(*ok);
  }

  std::shared_ptr<KeysService> keys_;
};

// The state after each operation: root-key source (by value) and backup state.
TEST_F(KeysTest, StateTableAcrossCreateImportUnlockAndConnect) {
  // A new node: nothing.
  EXPECT_EQ(status(), (KeysStatus{{false, std::nullopt}, false, false}));
  EXPECT_ERR(run(keys_->root_key()), ErrorCode::Locked);

  // create_wallet: in-node, root from the wallet key, backup waiting.
  auto created = run(keys_->create_wallet(kPassword, false));
  ASSERT_OK(created);
  ASSERT_EQ(created->phrase.recovery_phrase.size(), 12U);
  ASSERT_EQ(created->phrase.confirm_indices.size(), 3U);
  const std::vector<std::string> words = created->phrase.recovery_phrase;
  std::string phrase;
  for (const auto& w : words) {
    phrase += (phrase.empty() ? "" : " ") + w;
  }
  auto root = run(keys_->root_key());
  ASSERT_OK(root);
  EXPECT_EQ(*root, codec::root_key_from_secret_key(wallet::secret_of_phrase(phrase)->bytes()));
  EXPECT_EQ(status(), (KeysStatus{{false, created->phrase.confirm_indices}, true, false}));
  EXPECT_ERR(run(keys_->root_key_for_upload()), ErrorCode::NotReady);

  // Restart: in-node, locked, root empty.
  restart();
  EXPECT_EQ(status().root_locked, true);
  EXPECT_ERR(run(keys_->root_key()), ErrorCode::Locked);
  auto ready = run(keys_->ensure_ready());
  EXPECT_ERR(ready, ErrorCode::NotReady);
  EXPECT_EQ(ready.error().text(), "The encryption key is locked. Enter your password to unlock it.");

  // unlock: root from the wallet key again (the same value).
  EXPECT_ERR(run(keys_->unlock("wrong password")), ErrorCode::Unauthorized);
  auto unlocked = run(keys_->unlock(kPassword));
  ASSERT_OK(unlocked);
  EXPECT_TRUE(unlocked->unlocked);
  EXPECT_EQ(run(keys_->root_key()).value(), *root);
  EXPECT_EQ(run(keys_->ensure_ready()).error().text(), "Confirm your 12 words (type the 3 words you are asked for).");
  confirm(words);
  ASSERT_OK(run(keys_->ensure_ready()));
  EXPECT_EQ(run(keys_->root_key_for_upload()).value(), *root);

  // connect_metamask: the wallet's root key is gone.
  auto mm = run(keys_->connect_metamask(kMetamask));
  ASSERT_OK(mm);
  EXPECT_EQ(mm->kind, WalletKind::Metamask);
  EXPECT_ERR(run(keys_->root_key()), ErrorCode::Locked);
  EXPECT_EQ(status(), (KeysStatus{{true, std::nullopt}, false, false}));  // no files key yet
  EXPECT_EQ(run(keys_->ensure_ready()).error().text(),
            "MetaMask users need to create or import their 12-word files phrase.");
  auto no_files = run(keys_->unlock(kPassword));
  EXPECT_ERR(no_files, ErrorCode::NotReady);
  EXPECT_EQ(no_files.error().text(), "No files phrase yet: create or import your 12 words first.");

  // import_files_key: root from the files phrase, backup confirmed, survives connect_metamask.
  ASSERT_OK(run(keys_->import_files_key({"  LEGAL winner thank", "year\twave sausage worth useful legal winner thank yellow"},
                                        "files password")));
  const core::Bytes32 files_root =
      root_of_phrase("legal winner thank year wave sausage worth useful legal winner thank yellow");
  EXPECT_EQ(run(keys_->root_key()).value(), files_root);
  EXPECT_EQ(status(), (KeysStatus{{true, std::nullopt}, true, false}));
  ASSERT_OK(run(keys_->connect_metamask(kMetamask)));
  EXPECT_EQ(run(keys_->root_key()).value(), files_root);

  // Restart with MetaMask and a files key: locked until unlock opens the files key.
  restart();
  EXPECT_EQ(status(), (KeysStatus{{true, std::nullopt}, false, true}));
  EXPECT_ERR(run(keys_->unlock(kPassword)), ErrorCode::Unauthorized);
  ASSERT_OK(run(pool_->run([](db::Connection& c) -> Result<std::int64_t> {
    return c.execute("DELETE FROM kv WHERE key = 'keys.files_key'");
  })));
  auto mm_unlocked = run(keys_->unlock("files password"));
  ASSERT_OK(mm_unlocked);
  EXPECT_EQ(mm_unlocked->kind, WalletKind::Metamask);
  EXPECT_EQ(run(keys_->root_key()).value(), files_root);
  EXPECT_TRUE(kv(kFilesKeyKv));  // rewritten from the opened secret

  // import_wallet over MetaMask: in-node again, root from its key, backup confirmed.
  auto imported = run(keys_->import_wallet(ImportWalletDto(kAnvilKey, kPassword)));
  ASSERT_OK(imported);
  EXPECT_EQ(imported->address, kAnvilAddress);
  EXPECT_EQ(run(keys_->root_key()).value(), root_of_phrase(kAnvil));
  EXPECT_EQ(status(), (KeysStatus{{true, std::nullopt}, true, false}));
  EXPECT_TRUE(std::filesystem::exists(keys_->files_key_path()));  // the files key stays
}

TEST_F(KeysTest, CreateReplaceRules) {
  ASSERT_OK(run(keys_->create_wallet(kPassword, false)));
  // An existing in-node wallet without replace: S1, before the password is looked at.
  auto refused = run(keys_->create_wallet("short", false));
  EXPECT_ERR(refused, ErrorCode::Conflict);
  EXPECT_EQ(refused.error().text().rfind("This computer already has a wallet.", 0), 0U);

  // With replace over an unconfirmed wallet: a new wallet, key, root and challenge.
  const auto first_address = run(wallet_->get_wallet()).value()->address;
  const auto first_root = run(keys_->root_key()).value();
  auto replaced = run(keys_->create_wallet(kPassword, true));
  ASSERT_OK(replaced);
  EXPECT_NE(replaced->wallet.address, first_address);
  EXPECT_NE(run(keys_->root_key()).value(), first_root);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "keystore" / first_address));

  // Confirmed: S2.
  confirm(replaced->phrase.recovery_phrase);
  auto locked_in = run(keys_->create_wallet(kPassword, true));
  EXPECT_ERR(locked_in, ErrorCode::Conflict);
  EXPECT_EQ(locked_in.error().text().rfind("This wallet's 12 words are already confirmed", 0), 0U);

  // Over MetaMask no replace is needed.
  ASSERT_OK(run(keys_->connect_metamask(kMetamask)));
  ASSERT_OK(run(keys_->create_wallet(kPassword, false)));
}

TEST_F(KeysTest, ImportRules) {
  ASSERT_OK(run(keys_->create_wallet(kPassword, false)));
  // Another wallet while unconfirmed: replaces it; the backup reads confirmed.
  ASSERT_OK(run(keys_->import_wallet(ImportWalletDto(kAbandon, kPassword))));
  EXPECT_TRUE(run(keys_->backup()).value().confirmed);
  // Now confirmed: another wallet is refused with S3 and nothing changes.
  auto other = run(keys_->import_wallet(ImportWalletDto(kAnvil, kPassword)));
  EXPECT_ERR(other, ErrorCode::Conflict);
  EXPECT_EQ(other.error().text(),
            "This computer already uses another wallet. Type that wallet's own 12 words to reset its password.");
  EXPECT_EQ(run(wallet_->get_wallet()).value()->address, kAbandonAddress);
  // The same wallet again (row text in upper case: compared ignoring case) sets a new password.
  ASSERT_OK(run(wallet::repo::upsert(*pool_, "local", "0x9858EFFD232B4033E47D90003D41EC34ECAEDA94",
                                     (dir_.path() / "keystore" / kAbandonAddress).string(), 1)));
  ASSERT_OK(run(keys_->import_wallet(ImportWalletDto(std::string(kAbandon) + "  ", "new password"))));
  restart();
  EXPECT_ERR(run(keys_->unlock(kPassword)), ErrorCode::Unauthorized);
  ASSERT_OK(run(keys_->unlock("new password")));
  EXPECT_EQ(run(keys_->root_key()).value(), root_of_phrase(kAbandon));
  // Bad imports keep their own sentences.
  auto bad = run(keys_->import_wallet(ImportWalletDto(std::string(64, '0'), kPassword)));
  EXPECT_ERR(bad, AppError::Kind::Invalid);
}

TEST_F(KeysTest, FilesPhraseRules) {
  // Only for MetaMask wallets, also with no wallet at all.
  const char* only_mm = "A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words.";
  EXPECT_EQ(run(keys_->create_files_key(kPassword, false)).error().text(), only_mm);
  ASSERT_OK(run(keys_->import_wallet(ImportWalletDto(kAbandon, kPassword))));
  EXPECT_EQ(run(keys_->import_files_key({kAnvil}, kPassword)).error().text(), only_mm);
  ASSERT_OK(run(keys_->connect_metamask(kMetamask)));

  auto created = run(keys_->create_files_key(kPassword, false));
  ASSERT_OK(created);
  EXPECT_EQ(wallet::testing::file_mode(keys_->files_key_path()), 0600U);
  EXPECT_EQ(wallet::testing::file_mode(dir_.path() / "keystore"), 0700U);
  auto id = kv(kFilesKeyKv);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 42U);
  EXPECT_FALSE(run(keys_->backup()).value().confirmed);

  // A stored files key: short password first, then S4 without replace, even unconfirmed.
  EXPECT_ERR(run(keys_->create_files_key("short", false)), AppError::Kind::Invalid);
  auto s4 = run(keys_->create_files_key(kPassword, false));
  EXPECT_ERR(s4, ErrorCode::Conflict);
  EXPECT_EQ(s4.error().text().rfind("This computer already has a files phrase.", 0), 0U);

  // Word counts before the checksum.
  auto eleven = run(keys_->import_files_key({"abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                             "abandon about"},
                                            kPassword));
  EXPECT_EQ(eleven.error().text(), "The files phrase must have exactly 12 words.");
  auto checksum = run(keys_->import_files_key({"abandon abandon abandon abandon abandon abandon abandon abandon "
                                               "abandon abandon abandon abandon"},
                                              kPassword));
  EXPECT_EQ(checksum.error().text(), "This recovery phrase is not valid.");

  // Another phrase while unconfirmed replaces it; once confirmed, another one gives S6.
  ASSERT_OK(run(keys_->import_files_key({kAnvil}, kPassword)));
  EXPECT_NE(kv(kFilesKeyKv), id);
  auto s6 = run(keys_->import_files_key({kAbandon}, kPassword));
  EXPECT_ERR(s6, ErrorCode::Conflict);
  EXPECT_EQ(s6.error().text(),
            "This computer already uses another files phrase. Type that phrase's own 12 words to reset your password.");
  // The same phrase, as separate texts in any case, sets a new password.
  std::vector<std::string> pieces = {"TEST", "test test", " test test test test test test test test ", "Junk"};
  ASSERT_OK(run(keys_->import_files_key(pieces, "another password")));
  EXPECT_ERR(run(keys_->open_files_key(kPassword)), ErrorCode::Unauthorized);
  auto secret = run(keys_->open_files_key("another password"));
  ASSERT_OK(secret);
  EXPECT_EQ(address_of(*secret).value(), kAnvilAddress);
  // Confirmed: create with replace gives S5.
  auto s5 = run(keys_->create_files_key(kPassword, true));
  EXPECT_ERR(s5, ErrorCode::Conflict);
  EXPECT_EQ(s5.error().text().rfind("Your files phrase is already confirmed", 0), 0U);

  // A damaged files key answers "Wrong password.".
  std::ofstream(keys_->files_key_path(), std::ios::trunc) << "{}";
  EXPECT_ERR(run(keys_->open_files_key("another password")), ErrorCode::Unauthorized);
}

TEST(KeysHelpers, AddressOfAndErrors) {
  EXPECT_EQ(address_of(wallet::Secret32()).error().text(), "The files key is not a valid secp256k1 key.");
  auto order = chain::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  EXPECT_ERR(address_of(wallet::Secret32(std::span<const std::uint8_t, 32>(order->data(), 32))), AppError::Kind::Storage);
  EXPECT_EQ(address_of(*wallet::secret_of_phrase(kAnvil)).value(), kAnvilAddress);
  EXPECT_EQ(keystore_err("boom").text(), "Key file error: boom.");
  EXPECT_EQ(conflict("x").code(), ErrorCode::Conflict);
}

}  // namespace
}  // namespace velnar::node::keys
