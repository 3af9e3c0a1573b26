// ShardFetcher: the download feature's port for fetching one stored shard with one
// check leaf and its proof. Implementations are shared between download jobs and
// must be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/get_result.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::download {

class ShardFetcher {
 public:
  virtual ~ShardFetcher() = default;
  // Fetches shard `slot` of `order` from the host at `peer` (its peer address
  // text) with the hash and proof of leaf `check_leaf`. A shard announced longer
  // than `max_len` is refused before any of it is read. A host's refusal is an
  // error. The caller verifies leaf and proof against the slot's root.
  virtual Task<Result<transport::GetResult>> get(std::string peer, std::uint64_t order, std::uint32_t slot,
                                                 std::uint64_t check_leaf, std::uint64_t max_len,
                                                 std::optional<transport::ReadAuth> auth) = 0;
  // The same, with the body streamed into a new file at `file` (created
  // exclusively, owner-only; an existing file is an Io error) instead of
  // memory. A host that ends early leaves a shorter file and a shorter `len`.
  // `unit_roots` may be left empty; when given they are those of the bytes
  // written.
  // On any error the file may hold part of the body; the caller removes it.
  // Cancelling `abort` ends the call soon with an error: its connection is
  // closed (a connection still being set up is given up once it is made).
  // The call takes no other cancellation.
  // `written`, when set, is told the length of the file's prefix that is
  // written (it only grows), as it grows, from any thread and never after the
  // call returns; those bytes are not yet checked. It must be cheap and must
  // not throw.
  virtual Task<Result<transport::StreamedShard>> get_into(
      std::string peer, std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf, std::uint64_t max_len,
      std::optional<transport::ReadAuth> auth, std::filesystem::path file, runtime::CancelToken abort,
      std::function<void(std::uint64_t)> written = {}) = 0;
};

}  // namespace velnar::node::download
