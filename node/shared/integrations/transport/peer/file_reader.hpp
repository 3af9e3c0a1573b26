// FileReader: a ByteReader over a file on disk, for streaming a staged shard to a
// peer. Reads run on the blocking pool in 256 KiB chunks, so the file is never
// held whole. One task uses a reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/byte_stream.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport {

class FileReader final : public ByteReader {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;

  // Opens `path` for reading; Io error carrying the file error.
  static Task<Result<std::unique_ptr<FileReader>>> open(std::filesystem::path path);
  // Reads from `fd`, an open descriptor the reader now owns and closes, from its
  // current position; `name` names the file in errors.
  static std::unique_ptr<FileReader> adopt(int fd, std::string name);

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // A view of the reader's own chunk buffer: no copy.
  Task<IoResult<std::span<const std::uint8_t>>> read_view(std::size_t max, std::vector<std::uint8_t>& scratch) override;

  struct State;
  explicit FileReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  // Shared with a blocking read still running when the reader is dropped.
  // Reads the next chunk when every byte of the last one was taken.
  Task<IoResult<void>> refill();

  std::shared_ptr<State> state_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace velnar::node::transport
