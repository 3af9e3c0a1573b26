/*
 * Checks load_or_create_key against real folders on disk, and NodeSecretKey against a known seed
 * and public key. The fixture tests arrange the disk, call the loader and look at the result,
 * mostly together with what is left on disk. They tell two outcomes apart: a missing or
 * wrong-sized file gives a new key, while an unreadable path or a folder that cannot be made gives
 * an Io error.
 */
#include "node/shared/integrations/transport/node_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::transport {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file-type bits, so a regular file with owner-only access compares equal to
  // 0600.
  return st.st_mode & 07777;
}

class NodeKeyTest : public ::testing::Test {
 protected:
  // Members are built in this order, each path from the one before. The data folder is only named
  // here: a test that needs it beforehand must make it.
  db::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "data";
  std::filesystem::path file_ = dir_ / "iroh.key";
};

TEST_F(NodeKeyTest, CreatesThenKeepsTheKey) {
  auto first = load_or_create_key(dir_);
  ASSERT_OK(first);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
  const std::string bytes = read_file(file_);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::string(first->reveal().begin(), first->reveal().end()), bytes);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "iroh.key.tmp"));

  auto second = load_or_create_key(dir_);
  ASSERT_OK(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read_file(file_), bytes);
}

TEST_F(NodeKeyTest, ReplacesAFileOfTheWrongLength) {
  std::filesystem::create_directories(dir_);
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    const std::string old(size, '\x5a');
    // From the second round on, this truncates the 0600 file saved by the round before, which
    // keeps its mode. The chmod that follows loosens it, so the mode check at the end proves
    // something.
    write_file(file_, old);
    ::chmod(file_.c_str(), 0644);
    // A temporary file left behind by a crash does not get in the way.
    write_file(dir_ / "iroh.key.tmp", "junk");
    auto key = load_or_create_key(dir_);
    ASSERT_OK(key);
    const std::string now = read_file(file_);
    ASSERT_EQ(now.size(), 32u);
    EXPECT_EQ(std::string(key->reveal().begin(), key->reveal().end()), now);
    EXPECT_EQ(mode_of(file_), 0600u);
  }
}

TEST_F(NodeKeyTest, OtherReadFailuresKeepTheIdentity) {
  // A folder where the file should be cannot be read: the start fails rather
  // than inventing a new identity.
  std::filesystem::create_directories(file_);
  auto key = load_or_create_key(dir_);
  EXPECT_ERR(key, AppError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(file_));
}

TEST_F(NodeKeyTest, FailsWhenTheFolderCannotBeMade) {
  // A regular file in the middle of the path stops folder creation even for root, which a
  // permission bit would not.
  write_file(tmp_.path() / "plain", "x");
  auto key = load_or_create_key(tmp_.path() / "plain" / "data");
  EXPECT_ERR(key, AppError::Kind::Io);
}

TEST(NodeSecretKeyTest, PublicKeyIsTheEd25519KeyOfTheSeed) {
  // RFC 8032, section 7.1, test 1.
  const std::array<std::uint8_t, 32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                             0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                             0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const NodeId want = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                       0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                       0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  EXPECT_EQ(NodeSecretKey(seed).public_key(), want);
}

}  // namespace
}  // namespace velnar::node::transport
