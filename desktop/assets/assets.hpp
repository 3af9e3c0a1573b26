// The embedded interface files: a static table built by the packer at build
// time (each file one Brotli stream), the script hashes of every page, and the
// page's content security policy. Tables are immutable; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velnar::desktop::assets {

// The policy every served page gets; the page's script hashes join script-src.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

struct Row {
  std::string_view path;  // exact, with a leading "/"
  std::string_view mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
};

struct PageHash {
  std::string_view page;
  std::string_view hash;  // "'sha256-…'"
};

struct Table {
  std::span<const Row> rows;  // sorted by path
  std::span<const std::string_view> script_hashes;  // one per script file
  std::span<const PageHash> page_hashes;  // sorted by page

  // The row of exactly `path`, or null.
  const Row* find(std::string_view path) const;
  // The decompressed bytes of `path`, or none when no row has it (or the stored
  // stream is damaged).
  std::optional<std::string> read(std::string_view path) const;
  // The file hashes followed by the page's own inline-script hashes.
  std::vector<std::string_view> hashes_for(std::string_view page) const;
  // kPolicy with the page's hashes added to script-src.
  std::string policy_for(std::string_view page) const;
};

// The built interface (generated from the web build).
const Table& interface_table();

}  // namespace velnar::desktop::assets
