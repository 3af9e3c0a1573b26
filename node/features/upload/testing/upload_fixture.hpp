// Helpers for the preparation tests: a temporary folder, file writing and
// reading, a background watcher that acts once the progress reaches a
// percentage, and the rebuild of a prepared file from chosen shards. For
// tests only; use from the test's thread (the watcher owns its own thread).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "codec/erasure.hpp"
#include "codec/manifest.hpp"
#include "codec/stream.hpp"
#include "core/testing/merkle_reference.hpp"
#include "node/features/upload/service.hpp"

namespace velnar::node::upload::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velnar-upload-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::vector<std::uint8_t> pseudo_random(std::size_t size, std::uint32_t seed) {
  return core::testing::random_bytes(size, seed);
}

inline void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}
inline void write_text(const fs::path& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline core::Bytes32 test_root_key() {
  core::Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return key;
}

// Runs `action` once, from its own thread, as soon as the progress cell
// reaches `at` percent; joins on destruction.
class ProgressTrigger {
 public:
  ProgressTrigger(runtime::WatchReceiver<std::uint8_t> rx, std::uint8_t at, std::function<void()> action)
      : thread_([this, rx, at, action = std::move(action)] {
          while (!done_.load()) {
            if (rx.get() >= at) {
              action();
              fired_.store(true);
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~ProgressTrigger() {
    done_.store(true);
    thread_.join();
  }
  ProgressTrigger(const ProgressTrigger&) = delete;
  ProgressTrigger& operator=(const ProgressTrigger&) = delete;
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The plaintext rebuilt from the shard files `use` of `prepared`: erasure
// decode, then decryption with the manifest's key. Checks the manifest on the way.
inline std::vector<std::uint8_t> rebuild(const PreparedFile& prepared, const std::vector<std::uint32_t>& use) {
  auto manifest = codec::manifest::open(test_root_key(), prepared.manifest);
  EXPECT_TRUE(manifest.has_value());
  if (!manifest) {
    return {};
  }
  std::vector<std::vector<std::uint8_t>> bytes;
  bytes.reserve(use.size());
  std::vector<codec::IndexedShard> shards;
  for (std::uint32_t i : use) {
    bytes.push_back(read_file(prepared.shards[i].path));
  }
  for (std::size_t j = 0; j < use.size(); ++j) {
    shards.push_back(codec::IndexedShard{use[j], bytes[j]});
  }
  auto stream = codec::decode(manifest->layout, shards);
  EXPECT_TRUE(stream.has_value());
  if (!stream) {
    return {};
  }
  codec::FileKey key{};
  EXPECT_EQ(manifest->file_key.size(), 66u);
  for (std::size_t i = 0; i < key.size() && manifest->file_key.size() == 66; ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoul(manifest->file_key.substr(2 + 2 * i, 2), nullptr, 16));
  }
  auto plain = codec::decrypt(key, *stream);
  EXPECT_TRUE(plain.has_value());
  return plain ? *plain : std::vector<std::uint8_t>{};
}

}  // namespace velnar::node::upload::testing
