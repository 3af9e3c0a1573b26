// FileLeafSource: the leaves of one shard file, read by position (pread), zero
// past the end of the file. Blocking; run it on the blocking pool or a build
// thread. One thread uses a source at a time; separate sources over one file
// may read in parallel, since none moves a shared file position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/io_error.hpp"
#include "core/leaf_source.hpp"

namespace velnar::node::storage {

class FileLeafSource final : public core::LeafSource {
 public:
  // Opens the file for reading and takes its length; either failure is returned.
  static tl::expected<FileLeafSource, core::IoError> open(const std::filesystem::path& path);

  FileLeafSource(FileLeafSource&& other) noexcept;
  FileLeafSource& operator=(FileLeafSource&& other) noexcept;
  FileLeafSource(const FileLeafSource&) = delete;
  FileLeafSource& operator=(const FileLeafSource&) = delete;
  ~FileLeafSource() override;

  // `out` becomes exactly count * 32 bytes: the file's bytes from offset 32 *
  // start, zero past the end. A count above 2^59 - 1 fails with an invalid-input
  // error "Too many leaves requested."; a read error or a file that ends before
  // its length taken at open fails too.
  tl::expected<void, core::IoError> read_leaves(std::uint64_t start, std::uint64_t count,
                                                std::vector<std::uint8_t>& out) override;

  std::uint64_t length() const { return length_; }

 private:
  FileLeafSource(int fd, std::uint64_t length, std::string path) : fd_(fd), length_(length), path_(std::move(path)) {}

  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::string path_;
};

}  // namespace velnar::node::storage
