/*
 * Looks up embedded files by path, decompresses them, and builds a page's content security policy
 * from the shared script hashes and the page's own.
 */
#include "desktop/assets/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace velnar::desktop::assets {

const Row* Table::find(std::string_view path) const {
  // The binary search needs rows sorted by path. It finds the first row not below the path, which
  // may be a different one, so equality is checked afterwards.
  auto it = std::lower_bound(rows.begin(), rows.end(), path, [](const Row& r, std::string_view p) { return r.path < p; });
  if (it == rows.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

std::optional<std::string> Table::read(std::string_view path) const {
  const Row* row = find(path);
  if (row == nullptr) {
    return std::nullopt;
  }
  std::string out(row->raw_size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out; a stream shorter than
  // raw_size is refused too.
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(row->size, row->data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != row->raw_size) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string_view> Table::hashes_for(std::string_view page) const {
  std::vector<std::string_view> out(script_hashes.begin(), script_hashes.end());
  for (const PageHash& h : page_hashes) {
    if (h.page == page) {
      out.push_back(h.hash);
    }
  }
  return out;
}

std::string Table::policy_for(std::string_view page) const {
  std::string policy(kPolicy);
  std::string hashes;
  for (std::string_view h : hashes_for(page)) {
    // The leading space separates each hash from 'self' or the previous hash. Without hashes the
    // policy stays equal to kPolicy.
    hashes += ' ';
    hashes += h;
  }
  const std::string_view directive = "script-src 'self'";
  const auto at = policy.find(directive);
  policy.insert(at + directive.size(), hashes);
  return policy;
}

}  // namespace velnar::desktop::assets
