// Test and benchmark helpers for prover runs: shard files with known bytes
// and their prover slots (root and leaf count computed by the core's tree).
// Used from one thread.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "node/shared/integrations/prover/prover.hpp"

namespace velnar::node::prover::testing {

// A fresh folder under the system's temporary folder, removed with its content.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnar-prover-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `size` bytes derived from `salt` to `path` and answers its slot.
inline ProveSlot make_shard(const std::filesystem::path& path, std::uint64_t size, std::uint32_t salt) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = salt * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  core::SliceSource source(bytes);
  const std::uint64_t leaves = core::leaf_count(size);
  auto tree = core::Tree::build(source, leaves, 6);
  return ProveSlot{path, tree->root(), leaves};
}

inline core::Bytes32 seed_of(std::uint8_t first) {
  core::Bytes32 seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(first + i);
  }
  return seed;
}

}  // namespace velnar::node::prover::testing
