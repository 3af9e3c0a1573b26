/*
 * Checks the wallet service from import parsing to its stored and in-memory state. The first two
 * tests need no database, as they call static parsing code; the others use the fixture's service,
 * database, clock and folder. A restart is played by replacing wallet_ with make_wallet(): rows
 * and key files stay, whereas signer, address, sender and hook start empty. Failures are matched
 * by error kind or code, and by the exact sentence where its wording matters. Several tests build
 * on their own earlier steps, so the order of statements within them counts.
 */
#include "node/features/wallet/service.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/features/wallet/repo.hpp"
#include "node/features/wallet/testing/wallet_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace velnar::node::wallet {
namespace {

using testing::kAbandon;
using testing::kAbandonAddress;
using testing::kAnvil;
using testing::kAnvilAddress;
using testing::kAnvilKey;

// Thirteen characters, above the minimum of eight, so cases using it fail for their secret and not
// for the password.
constexpr const char* kPassword = "correct horse";
// The answer when the input has the shape of neither a phrase nor a key. A phrase with an accepted
// word count but wrong contents gets a different sentence.
constexpr const char* kBadImport = "Enter a 12 to 24 word recovery phrase or a 64-character hex private key.";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// Each row runs one request through signer_of and expects either an address or an Invalid error
// with its exact sentence. Phrase and key forms of one wallet share an expected address, which
// also pins the derivation path.
TEST(ImportCheck, SignerOfRequests) {
  struct Case {
    std::string name;
    std::string secret;
    std::string password;
    std::string address;  // expected, or empty for an error
    std::string error;
  };
  // Drops the leading 0x to leave the 64 hex digits, from which the rows build their prefixed and
  // padded variants.
  const std::string key_digits = std::string(kAnvilKey).substr(2);
  // The order n of the secp256k1 group. Valid private keys run from 1 to n - 1, so this value and
  // the zero key are the nearest invalid ones on either side.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  // The rows meet two stages of checking. Word count and key shape come first: 11 or 13 words, or
  // a 0X prefix, get the general import sentence. Twelve words that fail the word list or checksum
  // get the phrase sentence. The messy phrase mixes case, tabs, line breaks and a trailing
  // ideographic space. The two-byte rows show that the password rule counts characters: seven of
  // them are 14 bytes and still too short, eight are accepted.
  const Case cases[] = {
      {"clean phrase", kAbandon, kPassword, kAbandonAddress, ""},
      {"messy phrase", "  ABANDON abandon\tabandon \n abandon abandon abandon abandon abandon abandon abandon "
                       "abandon\r\nAbout \xe3\x80\x80",
       kPassword, kAbandonAddress, ""},
      {"anvil phrase", kAnvil, kPassword, kAnvilAddress, ""},
      {"key with 0x", kAnvilKey, kPassword, kAnvilAddress, ""},
      {"key without 0x", " " + key_digits + "\n", kPassword, kAnvilAddress, ""},
      {"key upper-case digits", "0x" + std::string("AC0974BEC39A17E36BA4A6B4D238FF944BACB478CBED5EFCAE784D7BF4F2FF80"),
       kPassword, kAnvilAddress, ""},
      {"0X prefix is no key", "0X" + key_digits, kPassword, "", kBadImport},
      {"13 words", std::string(kAbandon) + " abandon", kPassword, "", kBadImport},
      {"11 words", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about", kPassword,
       "", kBadImport},
      {"one word", "abandon", kPassword, "", kBadImport},
      {"empty", "   ", kPassword, "", kBadImport},
      {"bad checksum", repeat("abandon ", 11) + "abandon", kPassword, "", "This recovery phrase is not valid."},
      {"unknown word", repeat("abandon ", 11) + "abandonx", kPassword, "", "This recovery phrase is not valid."},
      {"zero key", std::string(64, '0'), kPassword, "", "Invalid private key."},
      {"key equal to the order", order, kPassword, "", "Invalid private key."},
      {"short password", kAbandon, "seven77", "", "The password needs at least 8 characters."},
      {"7 two-byte characters", kAbandon, repeat("\xc3\xa9", 7), "", "The password needs at least 8 characters."},
      {"8 two-byte characters", kAbandon, repeat("\xc3\xa9", 8), kAbandonAddress, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportWalletDto request(c.secret, c.password);
    auto signer = WalletService::signer_of(request);
    // An empty address marks a row that must fail.
    if (c.address.empty()) {
      ASSERT_FALSE(signer);
      EXPECT_EQ(signer.error().kind(), AppError::Kind::Invalid);
      EXPECT_EQ(signer.error().text(), c.error);
    } else {
      ASSERT_OK(signer);
      EXPECT_EQ(address_text(signer->address()), c.address);
      // The address-only call must agree with the full signer for the same request.
      auto address = WalletService::import_address(request);
      ASSERT_OK(address);
      EXPECT_EQ(address_text(*address), c.address);
    }
  }
}

// validate() must hand on lower-case words joined by single spaces, the form secret_of_phrase
// expects. The input has twelve words in mixed case with spaces at both ends.
TEST(ImportCheck, ValidateNormalisesPhrases) {
  auto secret = ImportWalletDto("  Zoo ZOO zoo zoo zoo zoo zoo zoo zoo zoo zoo WRONG ", kPassword).validate();
  ASSERT_OK(secret);
  EXPECT_EQ(secret->kind, ImportSecret::Kind::Phrase);
  EXPECT_EQ(secret->phrase, "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong");
}

using WalletServiceTest = testing::WalletFixture;

// Follows one local wallet through its life: created, found locked after a restart, refused with
// wrong passwords, opened with the right one and at last left without its key file.
TEST_F(WalletServiceTest, CreateRestartAndUnlock) {
  auto created = run(wallet_->create_wallet(kPassword));
  ASSERT_OK(created);
  ASSERT_TRUE(created->recovery_phrase);
  EXPECT_EQ(created->kind, WalletKind::Local);
  EXPECT_TRUE(created->unlocked);
  // Two characters for 0x and forty hex digits for the 20 address bytes.
  ASSERT_EQ(created->address.size(), 42U);

  // The phrase re-creates the same wallet.
  auto again = WalletService::import_address(ImportWalletDto(*created->recovery_phrase, kPassword));
  ASSERT_OK(again);
  EXPECT_EQ(address_text(*again), created->address);

  const auto dir = dir_.path() / "keystore";
  const auto file = dir / created->address;
  // Folder and key file are open to their owner alone: 0700 lets the owner enter the folder, 0600
  // lets the owner read and write the file.
  EXPECT_EQ(testing::file_mode(dir), 0700U);
  EXPECT_EQ(testing::file_mode(file), 0600U);
  auto row = run(repo::get(*pool_));
  ASSERT_OK(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ(**row, (WalletRow{"local", created->address, file.string()}));
  EXPECT_EQ(wallet_->current_address(), chain::parse_address(created->address));

  // After a restart: locked, no address in use.
  wallet_ = make_wallet();
  ASSERT_OK(run(wallet_->restore()));
  // restore() sets an address for MetaMask rows only, so a local wallet has none until it is
  // unlocked.
  EXPECT_FALSE(wallet_->current_address());
  auto view = run(wallet_->get_wallet());
  ASSERT_OK(view);
  ASSERT_TRUE(*view);
  EXPECT_FALSE((*view)->unlocked);
  EXPECT_FALSE(run(wallet_->local_signer()));
  EXPECT_ERR(run(wallet_->ensure_can_host()), ErrorCode::Locked);

  // A wrong password, also one the password rule would refuse, is just wrong.
  for (const char* wrong : {"correct horsf", "short"}) {
    SCOPED_TRACE(wrong);
    auto r = run(wallet_->unlock(wrong));
    EXPECT_ERR(r, ErrorCode::Unauthorized);
    EXPECT_EQ(r.error().text(), "Wrong password.");
    // A failed unlock must return before it touches the address slot.
    EXPECT_FALSE(wallet_->current_address());
  }
  auto unlocked = run(wallet_->unlock(kPassword));
  ASSERT_OK(unlocked);
  // Compared as a whole, which also shows that unlocking does not give the recovery phrase again.
  EXPECT_EQ(*unlocked, WalletOut(created->address, std::nullopt, WalletKind::Local, true));
  EXPECT_EQ(wallet_->current_address(), chain::parse_address(created->address));
  auto host = run(wallet_->ensure_can_host());
  ASSERT_OK(host);
  EXPECT_EQ(address_text(host->address()), created->address);

  // A deleted key file answers the same sentence.
  std::filesystem::remove(file);
  // A fresh service has no signer, so the answer depends on the file that was just removed.
  auto gone = run(make_wallet()->unlock(kPassword));
  EXPECT_ERR(gone, ErrorCode::Unauthorized);
}

// The password is checked before anything is made, so neither the key folder nor a row may exist
// afterwards.
TEST_F(WalletServiceTest, CreateRefusesShortPasswordBeforeWriting) {
  auto r = run(wallet_->create_wallet(std::string(7, 'a')));
  EXPECT_ERR(r, AppError::Kind::Invalid);
  EXPECT_EQ(r.error().text(), "The password needs at least 8 characters.");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "keystore"));
  EXPECT_FALSE(*run(repo::get(*pool_)));
}

TEST_F(WalletServiceTest, ImportsReplaceAndRewrite) {
  ASSERT_OK(run(wallet_->import_wallet(ImportWalletDto(kAbandon, kPassword))));
  // Moves the clock so that a created_at rewritten by the second import would read 1,700,000,100
  // and fail the check below.
  clock_->advance(100);
  auto second = run(wallet_->import_wallet(ImportWalletDto(kAnvilKey, "another password")));
  ASSERT_OK(second);
  EXPECT_EQ(second->address, kAnvilAddress);
  // Only a created wallet carries a phrase in its answer; whoever imports already has the secret.
  EXPECT_FALSE(second->recovery_phrase);
  // The first key file stays; the row keeps its first created_at.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "keystore" / kAbandonAddress));
  auto created_at = run(pool_->run([](db::Connection& c) -> Result<std::int64_t> {
    VELNAR_TRY_ASSIGN(auto row, c.query_one("SELECT created_at FROM wallet WHERE id = 1"));
    return row.integer(0);
  }));
  ASSERT_OK(created_at);
  EXPECT_EQ(*created_at, 1'700'000'000);

  // The same key again with a new password: only the new password opens it.
  ASSERT_OK(run(wallet_->import_wallet(ImportWalletDto(kAnvil, "third password"))));
  // The new service forces the unlocks below to read the key file, not a signer left in memory.
  wallet_ = make_wallet();
  // The key and the phrase belong to one address, and the file is named after the address, so the
  // later import replaced the file written with this password.
  EXPECT_ERR(run(wallet_->unlock("another password")), ErrorCode::Unauthorized);
  auto opened = run(wallet_->unlock("third password"));
  ASSERT_OK(opened);
  EXPECT_EQ(opened->address, kAnvilAddress);
}

TEST_F(WalletServiceTest, DamagedKeyFileAnswersWrongPassword) {
  ASSERT_OK(run(wallet_->import_wallet(ImportWalletDto(kAbandon, kPassword))));
  // Still valid JSON, but without the encrypted part. The failure is therefore a damaged file and
  // not a wrong password, which is the case that gets logged.
  std::ofstream(dir_.path() / "keystore" / kAbandonAddress, std::ios::trunc) << "{\"version\":3}";
  telemetry::init();
  ::testing::internal::CaptureStderr();
  // Only this call runs while stderr is captured, so the log text examined below comes from the
  // unlock.
  auto r = run(make_wallet()->unlock(kPassword));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_ERR(r, ErrorCode::Unauthorized);
  EXPECT_EQ(r.error().text(), "Wrong password.");
  // The real cause goes to the log at WARN, without the password.
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("không mở được tệp khoá ví"), std::string::npos) << log;
  // The cause from the key file reader has to reach the log, since the caller is told only that
  // the password is wrong.
  EXPECT_NE(log.find("crypto section"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

// Switches from a local wallet to MetaMask, restarts, and switches back, checking after each
// change which address is in use and whether a key is held.
TEST_F(WalletServiceTest, MetamaskStates) {
  ASSERT_OK(run(wallet_->import_wallet(ImportWalletDto(kAbandon, kPassword))));
  const core::Address mm = *chain::parse_address("0x00000000000000000000000000000000000000aa");
  auto out = run(wallet_->connect_metamask(mm));
  ASSERT_OK(out);
  EXPECT_EQ(*out, WalletOut("0x00000000000000000000000000000000000000aa", std::nullopt, WalletKind::Metamask, true));
  EXPECT_FALSE(run(wallet_->local_signer()));  // the local signer is dropped
  EXPECT_EQ(wallet_->current_address(), mm);
  EXPECT_ERR(run(wallet_->ensure_can_host()), ErrorCode::MetamaskCannotHost);
  // The key file from the import still exists and the password fits it, but the row now says
  // MetaMask, and unlock looks at the row first.
  auto unlock = run(wallet_->unlock(kPassword));
  EXPECT_ERR(unlock, AppError::Kind::Invalid);
  EXPECT_EQ(unlock.error().text(), "A MetaMask wallet is not unlocked in the node.");

  // After a restart: the address is in use again, the wallet reads unlocked.
  wallet_ = make_wallet();
  EXPECT_FALSE(wallet_->current_address());
  ASSERT_OK(run(wallet_->restore()));
  EXPECT_EQ(wallet_->current_address(), mm);
  // Only the address comes back from the row. The sender is not stored, so it has to be attached
  // again before MetaMask can sign.
  EXPECT_FALSE(wallet_->bridge());
  auto view = run(wallet_->get_wallet());
  ASSERT_OK(view);
  EXPECT_EQ(**view, WalletOut("0x00000000000000000000000000000000000000aa", std::nullopt, WalletKind::Metamask, true));

  // Importing over MetaMask ends local and unlocked.
  auto back = run(wallet_->import_wallet(ImportWalletDto(kAbandon, kPassword)));
  ASSERT_OK(back);
  EXPECT_TRUE(back->unlocked);
  EXPECT_EQ(wallet_->current_address(), chain::parse_address(kAbandonAddress));
}

// What the hook saw each time it ran: whether the wallet could host then.
struct HookRuns {
  // One entry per run, so the size counts the runs and each value tells whether hosting was
  // possible at that moment.
  std::vector<bool> could_host;
};

// The hook is stored inside the service, so a shared pointer captured there would keep the service
// alive through itself; the weak one avoids that cycle. Both parameters are taken by value so that
// they live in the coroutine's frame across the wait.
Task<void> record_run(std::weak_ptr<WalletService> weak, std::shared_ptr<HookRuns> runs) {
  if (auto wallet = weak.lock()) {
    auto host = co_await wallet->ensure_can_host();
    runs->could_host.push_back(host.has_value());
  }
}

// The hook runs once per operation that leaves a key held, after the key is
// in place, and may read the wallet (no lock of the service is held).
TEST_F(WalletServiceTest, TheUnlockHookRunsOnceTheKeyIsHeld) {
  auto runs = std::make_shared<HookRuns>();
  const auto hook = [&runs](const std::shared_ptr<WalletService>& wallet) {
    const std::weak_ptr<WalletService> weak = wallet;
    // The inner lambda copies the shared pointer to the record, so the stored hook does not depend
    // on the outer lambda's reference.
    wallet->on_unlocked([weak, runs]() { return record_run(weak, runs); });
  };
  hook(wallet_);
  // act returns true when the step ended as intended, also for a step meant to fail; runs_after is
  // the running total and not the number for that step alone.
  struct Step {
    std::string name;
    std::function<bool()> act;
    std::size_t runs_after;
  };
  const core::Address mm = *chain::parse_address("0x00000000000000000000000000000000000000aa");
  // The steps depend on their order: the restart leaves the row and file of the key imported just
  // before it, and the later unlock opens that file.
  const std::vector<Step> steps = {
      {"create", [&] { return run(wallet_->create_wallet(kPassword)).has_value(); }, 1},
      {"import a phrase", [&] { return run(wallet_->import_wallet(ImportWalletDto(kAbandon, kPassword))).has_value(); },
       2},
      {"import a key", [&] { return run(wallet_->import_wallet(ImportWalletDto(kAnvilKey, kPassword))).has_value(); },
       3},
      {"restart: nothing held", [&] {
         wallet_ = make_wallet();
         // The hook is held in memory only, so a new service needs it set again. Without this line
         // the unlock step would stay at 3 runs.
         hook(wallet_);
         return run(wallet_->restore()).has_value();
       }, 3},
      {"a wrong password", [&] { return !run(wallet_->unlock("correct horsf")).has_value(); }, 3},
      {"unlock", [&] { return run(wallet_->unlock(kPassword)).has_value(); }, 4},
      {"connect MetaMask", [&] { return run(wallet_->connect_metamask(mm)).has_value(); }, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(step.act());
    EXPECT_EQ(runs->could_host.size(), step.runs_after);
  }
  // Three stores and one unlock, each with the key already in its slot when the hook looked. The
  // restart, the wrong password and the MetaMask step add nothing.
  EXPECT_EQ(runs->could_host, (std::vector<bool>{true, true, true, true}));

  // Without a hook the key is held all the same.
  wallet_->on_unlocked(nullptr);
  ASSERT_OK(run(wallet_->import_wallet(ImportWalletDto(kAbandon, kPassword))));
  // Still four: the import succeeded, but the removed hook did not run.
  EXPECT_EQ(runs->could_host.size(), 4u);
  EXPECT_OK(run(wallet_->ensure_can_host()));
}

// Without a row each call has its own answer: the view is empty, hosting is NotReady instead of
// Locked, unlocking is NotFound, and restoring succeeds without setting an address.
TEST_F(WalletServiceTest, NoWalletAnswers) {
  EXPECT_FALSE(*run(wallet_->get_wallet()));
  EXPECT_ERR(run(wallet_->ensure_can_host()), ErrorCode::NotReady);
  EXPECT_ERR(run(wallet_->unlock(kPassword)), AppError::Kind::NotFound);
  ASSERT_OK(run(wallet_->restore()));
  EXPECT_FALSE(wallet_->current_address());
}

TEST_F(WalletServiceTest, GetWalletReportsTheStoredAddressText) {
  // Written straight through the repo, since connect_metamask would store the service's own
  // spelling of the address.
  ASSERT_OK(run(repo::upsert(*pool_, "metamask", "0xABCDEF0000000000000000000000000000000001", std::nullopt, 5)));
  auto view = run(wallet_->get_wallet());
  ASSERT_OK(view);
  // The view returns the stored text with its upper-case letters, while restore() below parses it,
  // so there neither letter case nor the 0x prefix matters.
  EXPECT_EQ((*view)->address, "0xABCDEF0000000000000000000000000000000001");
  ASSERT_OK(run(wallet_->restore()));
  EXPECT_EQ(wallet_->current_address(), chain::parse_address("abcdef0000000000000000000000000000000001"));
  // A stored text that does not decode leaves no address in use.
  ASSERT_OK(run(repo::upsert(*pool_, "metamask", "not an address", std::nullopt, 5)));
  ASSERT_OK(run(wallet_->restore()));
  // The same service held a valid address a moment ago, so this shows that restore() clears the
  // slot and does not merely leave it unset.
  EXPECT_FALSE(wallet_->current_address());
}

}  // namespace
}  // namespace velnar::node::wallet
