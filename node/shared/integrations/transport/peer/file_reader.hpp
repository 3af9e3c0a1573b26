// FileReader: a ByteReader over a file on disk, for streaming a staged shard to a
// peer. Reads run on the blocking pool in chunks of kChunk, kReadAhead of them
// ahead of the one being taken, so the file is never held whole and a pool
// thread's wake-up is not paid between chunks. One task uses a reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/byte_stream.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport {

class FileReader final : public ByteReader {
 public:
  static constexpr std::size_t kChunk = 512 * 1024;
  static constexpr std::size_t kReadAhead = 3;

  // Opens `path` for reading; Io error carrying the file error.
  static Task<Result<std::unique_ptr<FileReader>>> open(std::filesystem::path path);
  // Reads from `fd`, an open descriptor the reader now owns and closes, from its
  // current position; `name` names the file in errors.
  static std::unique_ptr<FileReader> adopt(int fd, std::string name);

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // A view of the reader's own chunk buffer, valid until the next read: no copy.
  Task<IoResult<std::span<const std::uint8_t>>> read_view(std::size_t max, std::vector<std::uint8_t>& scratch) override;

  struct State;
  FileReader(std::shared_ptr<State> state, std::uint64_t offset);

 private:
  // Shared with the blocking reads still running when the reader is dropped.
  // Takes the next chunk when every byte of the current one was taken, and
  // sends the current one's buffer to be read into again.
  Task<IoResult<void>> refill();
  void read_ahead(std::vector<std::uint8_t> buffer);

  std::shared_ptr<State> state_;
  std::vector<std::uint8_t> current_;
  std::uint64_t next_offset_;  // where the next read asked for starts
  std::uint64_t asked_ = 0;    // reads asked for, numbered from 0
  std::uint64_t taken_ = 0;    // chunks taken, in that order
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;       // a chunk came back empty
  bool end_read_ = false;  // a chunk came back short: nothing more is asked for
  std::optional<core::IoError> failed_;
};

}  // namespace velnar::node::transport
