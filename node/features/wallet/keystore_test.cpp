/*
 * Checks the key file code against published vectors, against OpenSSL's own scrypt and against
 * itself in round trips. Damaged documents are made by changing one member of a good file at a
 * time, which ties each refusal to one rule. The file tests work in a temporary folder and look at
 * real permission bits and folder entries, so they need a POSIX file system.
 */
#include "node/features/wallet/keystore.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "node/features/wallet/scrypt.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::wallet::keystore {
namespace {

using db::testing::TempDir;

// Needs 128 * 1024 * 8 bytes, which is 1 MiB, against 8 MiB for the default parameters, and so
// keeps the many derivations quick.
constexpr ScryptParams kFast{1024, 8, 1};

// The digits must decode to at least 32 bytes; the helper does not check this and reads exactly
// 32.
Secret32 secret_of(std::string_view hex) {
  auto bytes = chain::from_hex(hex);
  return Secret32(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

// The mask drops the file type bits, so the result compares directly with values such as 0700.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Scrypt, MatchesTheReferenceVectorAndOpenSsl) {
  // RFC 7914, first vector.
  std::array<std::uint8_t, 64> out{};
  ASSERT_TRUE(scrypt("", {}, 16, 1, 1, 1U << 20, out));
  EXPECT_EQ(chain::to_hex(out),
            "0x77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  struct Params {
    std::uint64_t n;
    std::uint32_t r, p;
  };
  const std::array<std::uint8_t, 4> salt{'N', 'a', 'C', 'l'};
  // The sets cover several lanes (p above 1), the smallest n of 2, and an r that is not a power of
  // two. The largest, 8192 with r = 8, takes 8 MiB and fits the 64 MiB cap.
  for (Params c : {Params{1024, 8, 2}, Params{8192, 8, 1}, Params{2, 1, 3}, Params{64, 3, 5}}) {
    SCOPED_TRACE(c.n);
    std::array<std::uint8_t, 32> ours{};
    std::array<std::uint8_t, 32> theirs{};
    ASSERT_TRUE(scrypt("password", salt, c.n, c.r, c.p, 64U << 20, ours));
    ASSERT_EQ(EVP_PBE_scrypt("password", 8, salt.data(), salt.size(), c.n, c.r, c.p, 64U << 20, theirs.data(), 32), 1);
    EXPECT_EQ(ours, theirs);
  }
  EXPECT_FALSE(scrypt("x", {}, 1000, 8, 1, 1U << 30, out));     // n not a power of two
  // 128 * 2^20 * 8 bytes is 1 GiB, against a cap of 1 MiB.
  EXPECT_FALSE(scrypt("x", {}, 1U << 20, 8, 1, 1U << 20, out));  // over the memory cap
  EXPECT_FALSE(scrypt("x", {}, 16, 0, 1, 1U << 20, out));
}

// The scrypt test vector of the Web3 Secret Storage definition.
TEST(Keystore, DecryptsTheStandardScryptVector) {
  // n = 262144 with r = 1 needs 32 MiB, so this file stays under decrypt's 512 MiB limit. The line
  // breaks inside the raw string are plain JSON white space.
  const char* doc = R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"83dbcc02d8ccb40e466191a123791e0e"},
    "ciphertext":"d172bf743a674da9cdad04534d56926ef8358534d458fffccd4e6ad2fbde479c","kdf":"scrypt",
    "kdfparams":{"dklen":32,"n":262144,"p":8,"r":1,"salt":"ab0c7876052600dd703518d6fc3fe8984592145b591fc8fb5c6d43190334ba19"},
    "mac":"2103ac29920d71da29f15d75b4a16dbe95cfd7ff8faea1056c33131d846e3097"},
    "id":"3198bc9c-6672-5ab3-d995-4942343ae5b6","version":3})";
  auto secret = decrypt(doc, "testpassword");
  ASSERT_TRUE(secret) << (secret ? "" : secret.error().message);
  EXPECT_EQ(chain::to_hex(secret->view()), "0x7c9e92025abbca730a1559d616e6e2e7565f2b73636f01641a22503e5b955862");
}

TEST(Keystore, RoundTripAndFileShape) {
  const Secret32 secret = secret_of("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1");
  auto json = encrypt(secret, "correct horse", kFast);
  ASSERT_TRUE(json);
  // Compact, members in the standard order, no address member.
  EXPECT_EQ(json->find(' '), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test. It also pins the
  // sorted member order, where "cipher" comes before "cipherparams".
  EXPECT_EQ(json->rfind(R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":")", 0), 0U);
  auto doc = nlohmann::json::parse(*json);
  EXPECT_EQ(doc["version"], 3);
  EXPECT_FALSE(doc.contains("address"));
  EXPECT_EQ(doc["crypto"]["kdfparams"]["dklen"], 32);
  EXPECT_EQ(doc["crypto"]["kdfparams"]["salt"].get<std::string>().size(), 64U);
  const std::string id = doc["id"];
  ASSERT_EQ(id.size(), 36U);
  // Index 14 follows 8 digits, a dash, 4 digits and a dash, which is the version digit. Index 19
  // is the variant digit, whose top two bits are 10, leaving 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  auto back = decrypt(*json, "correct horse");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes(), secret.bytes());

  // Fresh salt and IV each time.
  auto again = encrypt(secret, "correct horse", kFast);
  ASSERT_TRUE(again);
  EXPECT_NE(*json, *again);

  // The default parameters are the node's own.
  auto standard = encrypt(secret, "pw", {});
  ASSERT_TRUE(standard);
  auto sdoc = nlohmann::json::parse(*standard);
  EXPECT_EQ(sdoc["crypto"]["kdfparams"]["n"], 8192);
  EXPECT_EQ(sdoc["crypto"]["kdfparams"]["r"], 8);
  EXPECT_EQ(sdoc["crypto"]["kdfparams"]["p"], 1);
}

TEST(Keystore, RefusesWrongPasswordAndDamagedFiles) {
  const Secret32 secret = secret_of("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1");
  auto json = encrypt(secret, "correct horse", kFast);
  ASSERT_TRUE(json);
  // The document is intact and only the password is one letter short, so the refusal must come
  // from the MAC.
  auto wrong = decrypt(*json, "correct hors");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, KeystoreError::Kind::WrongPassword);

  auto doc = nlohmann::json::parse(*json);
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> damage;
  };
  // Some values are valid in one respect so that a single rule catches them. "00" is good hex but
  // only one byte, and 2^40 is a power of two, so the memory limit has to refuse it: with r = 8 it
  // ends at 2^19.
  const Case cases[] = {
      {"version", [](nlohmann::json& d) { d["version"] = 1; }},
      {"cipher", [](nlohmann::json& d) { d["crypto"]["cipher"] = "aes-128-cbc"; }},
      {"kdf", [](nlohmann::json& d) { d["crypto"]["kdf"] = "pbkdf2"; }},
      {"mac", [](nlohmann::json& d) { d["crypto"].erase("mac"); }},
      {"short ciphertext", [](nlohmann::json& d) { d["crypto"]["ciphertext"] = "00"; }},
      {"bad hex", [](nlohmann::json& d) { d["crypto"]["cipherparams"]["iv"] = "zz"; }},
      {"huge n", [](nlohmann::json& d) { d["crypto"]["kdfparams"]["n"] = 1ULL << 40; }},
      {"n not a power of two", [](nlohmann::json& d) { d["crypto"]["kdfparams"]["n"] = 1000; }},
      {"dklen", [](nlohmann::json& d) { d["crypto"]["kdfparams"]["dklen"] = 16; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy; otherwise the first change, the version, would hide the
    // later ones.
    nlohmann::json d = doc;
    c.damage(d);
    // The right password is used on purpose: Malformed must be reported before the password
    // matters.
    auto r = decrypt(d.dump(), "correct horse");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeystoreError::Kind::Malformed);
    EXPECT_EQ(r.error().message.find("correct horse"), std::string::npos);
  }
  EXPECT_FALSE(decrypt("not json", "x"));
  // An empty array is valid JSON, so this reaches the object check, not the parse error.
  EXPECT_FALSE(decrypt("[]", "x"));
}

TEST(Keystore, FilesAreOwnerOnlyAndReplacedWhole) {
  TempDir tmp;
  // Neither "data" nor "keystore" exists yet, so the call has to create the parent as well.
  const auto dir = tmp.path() / "data" / "keystore";
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700U);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(dir));  // an existing folder is fine, and tightened
  EXPECT_EQ(mode_of(dir), 0700U);

  const auto path = dir / "0xabc";
  const Secret32 one = secret_of("01" + std::string(62, '0'));
  const Secret32 two = secret_of("02" + std::string(62, '0'));
  ASSERT_TRUE(write_key_file(path, one, "first password", kFast));
  EXPECT_EQ(mode_of(path), 0600U);
  ASSERT_TRUE(write_key_file(path, two, "second password", kFast));
  EXPECT_EQ(mode_of(path), 0600U);
  // The old password must stop working, which shows that the second write replaced the first
  // file's content.
  EXPECT_FALSE(read_key_file(path, "first password"));
  auto back = read_key_file(path, "second password");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes(), two.bytes());
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
    ++entries;
  }
  // The iterator lists dot files too, so a leftover temporary file would raise the count.
  EXPECT_EQ(entries, 1);

  auto missing = read_key_file(dir / "nothing", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, KeystoreError::Kind::Io);

  // A file in the way of the folder is an error.
  std::ofstream(tmp.path() / "file") << "x";
  // mkdir reports that the name exists, which is tolerated; the folder type check then refuses it.
  EXPECT_FALSE(ensure_private_dir(tmp.path() / "file"));
}

}  // namespace
}  // namespace velnar::node::wallet::keystore
