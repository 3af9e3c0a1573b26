#include "codec/manifest.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "codec/aes_gcm.hpp"

namespace velnar::codec {
namespace {

// 18 ASCII bytes, manifest format version 1: the cipher's associated data.
// Part of the stored format: never change it while manifests sealed under it exist.
constexpr std::array<std::uint8_t, 18> kManifestTag = {'v', 'e', 'l', 'n', 'a', 'r', '/', 'm', 'a',
                                                       'n', 'i', 'f', 'e', 's', 't', '/', 'v', '1'};
constexpr std::string_view kDetailManifest = "bản kê";
constexpr std::size_t kNonceOffset = 4;
constexpr std::size_t kCipherOffset = kNonceOffset + 12;

// Wipes a buffer that held the manifest's JSON: it carries the file key.
template <typename Buffer>
void wipe(Buffer& buf) {
  if (!buf.empty()) {
    OPENSSL_cleanse(buf.data(), buf.size());
  }
}

}  // namespace

CodecResult<std::string> Manifest::to_json() const {
  try {
    nlohmann::ordered_json j;
    j["version"] = version;
    j["name"] = name;
    j["plaintext_len"] = plaintext_len;
    j["layout"] = layout;
    j["roots"] = roots;
    j["leaf_counts"] = leaf_counts;
    j["file_key"] = file_key;
    j["created_at"] = created_at;
    std::string text = j.dump();
    // The tree holds a copy of the key; clear it before it is freed.
    wipe(j["file_key"].get_ref<std::string&>());
    return text;
  } catch (const nlohmann::json::exception&) {
    // dump refuses text that is not UTF-8 (a file name can be any bytes).
    return tl::unexpected(CodecError::format(kDetailManifest));
  }
}

core::JsonResult<Manifest> json_read(const core::JsonValue& value, core::JsonTag<Manifest>) {
  core::ObjectReader r(value, "struct Manifest", 8);
  Manifest m;
  m.version = r.required<std::uint8_t>("version");
  m.name = r.required<std::string>("name");
  m.plaintext_len = r.required<std::uint64_t>("plaintext_len");
  m.layout = r.required<Layout>("layout");
  m.roots = r.required<std::vector<std::string>>("roots");
  m.leaf_counts = r.required<std::vector<std::uint64_t>>("leaf_counts");
  m.file_key = r.required<std::string>("file_key");
  m.created_at = r.required<std::uint64_t>("created_at");
  if (auto done = r.finish(); !done) {
    return tl::unexpected(std::move(done).error());
  }
  return m;
}

core::JsonResult<Manifest> Manifest::from_json(std::string_view text) {
  return core::read_json_text<Manifest>(text);
}

namespace manifest {

CodecResult<std::vector<std::uint8_t>> seal(const core::Bytes32& key, const ManifestNonce& nonce,
                                            const Manifest& manifest) {
  auto json = manifest.to_json();
  if (!json) {
    return tl::unexpected(std::move(json).error());
  }
  std::vector<std::uint8_t> out(kCipherOffset + json->size() + kGcmTagSize);
  std::copy(kManifestMagic.begin(), kManifestMagic.end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + kNonceOffset);
  AesGcm cipher(key);
  const bool ok = cipher.seal(nonce, kManifestTag,
                              core::ByteView(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()),
                              std::span(out).subspan(kCipherOffset));
  wipe(*json);
  if (!ok) {
    return tl::unexpected(CodecError::decrypt());
  }
  return out;
}

CodecResult<Manifest> open(const core::Bytes32& key, core::ByteView sealed) {
  if (sealed.size() < kSealedManifestMin ||
      !std::equal(kManifestMagic.begin(), kManifestMagic.end(), sealed.begin())) {
    return tl::unexpected(CodecError::format(kDetailManifest));
  }
  ManifestNonce nonce{};
  std::copy_n(sealed.begin() + kNonceOffset, nonce.size(), nonce.begin());
  const core::ByteView body = sealed.subspan(kCipherOffset);
  std::string json(body.size() - kGcmTagSize, '\0');
  AesGcm cipher(key);
  if (!cipher.open(nonce, kManifestTag, body,
                   std::span(reinterpret_cast<std::uint8_t*>(json.data()), json.size()))) {
    wipe(json);
    return tl::unexpected(CodecError::decrypt());
  }
  auto manifest = Manifest::from_json(json);
  wipe(json);
  if (!manifest) {
    // The reader's message is dropped: it may quote the plaintext.
    return tl::unexpected(CodecError::format(kDetailManifest));
  }
  return std::move(*manifest);
}

}  // namespace manifest
}  // namespace velnar::codec
