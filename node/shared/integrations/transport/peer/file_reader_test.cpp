/*
 * Runs FileReader over a temporary file of 2.5 chunks with a known pattern, and compares what
 * comes out byte for byte. Together the tests cover views mixed with copies, whole-file copying,
 * an adopted descriptor, a reader dropped early, and failures of both open and read. run_task
 * drives each coroutine from plain test code.
 */
#include "node/shared/integrations/transport/peer/file_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport {
namespace {

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side off each other's file.
    path_ = std::filesystem::temp_directory_path() / ("velnar-file-reader-" + std::to_string(::getpid()));
    // Two and a half chunks, so reads cross chunk boundaries and the last is short.
    data_.resize(FileReader::kChunk * 5 / 2);
    for (std::size_t i = 0; i < data_.size(); ++i) {
      // The pattern repeats every 251 bytes, which does not divide a chunk: chunk 0 starts with 0
      // and chunk 1 with 96, so swapped or repeated chunks show up.
      data_[i] = static_cast<char>(i * 131 % 251);
    }
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed
    // before a test opens the file.
    std::ofstream(path_, std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::unique_ptr<FileReader> open() {
    auto r = run_task(FileReader::open(path_));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : nullptr;
  }

  std::filesystem::path path_;
  std::string data_;
};

TEST_F(FileReaderTest, ViewsAndCopiesTogetherYieldTheFileOnce) {
  auto reader = open();
  ASSERT_NE(reader, nullptr);
  std::vector<std::uint8_t> scratch;
  std::string got;
  for (int i = 0;; ++i) {
    // Alternate the two ways of reading, with sizes that do not divide a chunk.
    if (i % 2 == 0) {
      auto view = run_task(reader->read_view(100000, scratch));
      ASSERT_TRUE(view.has_value());
      if (view->empty()) {
        break;
      }
      EXPECT_LE(view->size(), 100000u);
      got.append(reinterpret_cast<const char*>(view->data()), view->size());
    } else {
      std::vector<std::uint8_t> buf(70001);
      auto n = run_task(reader->read_some(buf));
      ASSERT_TRUE(n.has_value());
      if (*n == 0) {
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  EXPECT_EQ(got, data_);
  EXPECT_TRUE(scratch.empty());  // the file's own chunk buffer was used
}

TEST_F(FileReaderTest, CopiesAFileToAStreamInWholeChunks) {
  auto reader = open();
  ASSERT_NE(reader, nullptr);
  testing::StringWriter to;
  std::vector<std::uint8_t> scratch;
  // The limit is 10 bytes more than the file holds, so the end of the file stops the copy, not the
  // limit.
  auto copied = run_task(copy_bytes(*reader, to, data_.size() + 10, kCopyBatch, scratch));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, data_.size());
  EXPECT_EQ(to.text(), data_);
}

TEST_F(FileReaderTest, AnAdoptedDescriptorIsReadFromItsPosition) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  // The reader owns the descriptor from here, so the test does not close it.
  auto reader = FileReader::adopt(fd, path_.string());
  testing::StringWriter to;
  std::vector<std::uint8_t> scratch;
  auto copied = run_task(copy_bytes(*reader, to, data_.size(), kCopyBatch, scratch));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(to.text(), data_.substr(1000));
}

// Reads run ahead on the pool: a reader dropped after its first bytes leaves
// them to finish on their own, and a failed read stays failed.
TEST_F(FileReaderTest, ADroppedReaderAndAFailedReadEndCleanly) {
  for (int i = 0; i < 20; ++i) {
    auto reader = open();
    ASSERT_NE(reader, nullptr);
    std::vector<std::uint8_t> buf(10);
    ASSERT_TRUE(run_task(reader->read_some(buf)).has_value());
  }
  // Linux opens a folder read-only but refuses to read it with EISDIR, so the failure comes from
  // the chunk read and not from opening.
  const int dir = ::open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto reader = FileReader::adopt(dir, "a folder");
  std::vector<std::uint8_t> buf(10);
  // The first round takes the failed chunk; the second gets the error kept in failed_ without
  // waiting for another.
  for (int i = 0; i < 2; ++i) {
    auto n = run_task(reader->read_some(buf));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().code, std::errc::is_a_directory);
  }
}

TEST_F(FileReaderTest, AMissingFileIsAnIoError) {
  auto r = run_task(FileReader::open(path_.string() + "-missing"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace velnar::node::transport
