// FileLeaves: the Merkle leaf source over one shard file, counting the bytes
// it reads on an optional meter and failing once the upload is cancelled.
// Used by one thread at a time; several may read one file through their own
// FileLeaves.
#pragma once

#include <cstdint>
#include <vector>

#include "core/leaf_source.hpp"
#include "node/features/upload/file_io.hpp"

namespace velnar::node::upload {

class Meter;

class FileLeaves final : public core::LeafSource {
 public:
  // Reads `fd` (owned) of `length` bytes.
  FileLeaves(internal::Fd fd, std::uint64_t length, Meter* meter) : fd_(std::move(fd)), length_(length), meter_(meter) {}

  // count * 32 bytes: the file's bytes from leaf `first` on, zero past its
  // end. A file-system error "cancelled" once the meter's upload is cancelled.
  tl::expected<void, core::IoError> read_leaves(std::uint64_t first, std::uint64_t count,
                                                std::vector<std::uint8_t>& out) override;

 private:
  internal::Fd fd_;
  std::uint64_t length_;
  Meter* meter_;
};

}  // namespace velnar::node::upload
