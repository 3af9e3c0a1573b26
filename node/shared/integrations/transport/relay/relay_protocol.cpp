/*
 * Builds and parses the relay's login frames and packs datagrams into larger frames for sending.
 * The login runs in three steps: the relay sends a random nonce, the client answers with its id,
 * the relay URL and an Ed25519 signature over both URL and nonce, and the relay replies with a
 * one-byte welcome. Signer and verifier build the signed bytes with the same function, so they
 * must agree on the exact URL text. FrameQueue has no lock of its own; its callers must serialise
 * access.
 */
#include "node/shared/integrations/transport/relay/relay_protocol.hpp"

#include <memory>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "node/shared/http/url.hpp"

namespace velnar::node::transport::relay {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Applied both when a URL is made canonical and when a login is decoded; it also keeps the length
// well inside the login frame's two-byte field.
constexpr std::size_t kMaxUrl = 2048;

// Most significant byte first: 1200 becomes 00 00 04 B0. Bits above the 32nd are lost, so callers
// must pass a smaller value.
void put_u32(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

Result<std::string> canonical_relay_url(std::string_view url) {
  Result<http::Url> parsed = http::parse_url(url);
  if (!parsed) {
    return parsed.error();
  }
  if (!parsed->user_info.empty()) {
    return AppError::invalid("a relay URL carries no user info");
  }
  if (parsed->host.empty()) {
    return AppError::invalid("a relay URL needs a host");
  }
  // The text is rebuilt from the parsed parts, and the limit applies to this result and not to the
  // input.
  std::string out = parsed->origin() + parsed->target;
  if (out.size() > kMaxUrl) {
    return AppError::invalid("the relay URL is too long");
  }
  return out;
}

std::string relay_ws_path(std::string_view canonical_url) {
  // The path starts at the first '/' after "scheme://".
  const std::size_t scheme_end = canonical_url.find("://");
  // Without a scheme the whole text is taken as the path. A path part of "/a?x=1" is cut to "/a",
  // becomes "/a/" and ends as "/a/relay"; a URL with no path gives "/relay".
  std::size_t at = scheme_end == std::string_view::npos ? 0 : canonical_url.find('/', scheme_end + 3);
  std::string path = at == std::string_view::npos ? std::string("/") : std::string(canonical_url.substr(at));
  if (const std::size_t q = path.find('?'); q != std::string::npos) {
    path.resize(q);
  }
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  return path + "relay";
}

Nonce random_nonce() {
  Nonce n{};
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");  // a broken crypto library is a bug
  }
  return n;
}

// The layout is the protocol name, " login", a zero byte, the URL, a zero byte and the nonce. The
// prefix ties a signature to this use, and the nonce ties it to one challenge. Changing a byte
// here makes both ends disagree until both are updated.
std::vector<std::uint8_t> login_message(std::string_view relay_url, const Nonce& nonce) {
  std::vector<std::uint8_t> msg;
  msg.reserve(kProtocol.size() + relay_url.size() + 2 + nonce.size() + 6);
  constexpr std::string_view kLogin = " login";
  msg.insert(msg.end(), kProtocol.begin(), kProtocol.end());
  msg.insert(msg.end(), kLogin.begin(), kLogin.end());
  msg.push_back(0);
  msg.insert(msg.end(), relay_url.begin(), relay_url.end());
  msg.push_back(0);
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  return msg;
}

Signature sign_login(const NodeSecretKey& key, std::string_view relay_url, const Nonce& nonce) {
  const auto& seed = key.reveal();
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::vector<std::uint8_t> msg = login_message(relay_url, nonce);
  Signature sig{};
  std::size_t len = sig.size();
  // The digest arguments are null because Ed25519 does its own hashing and takes the whole message
  // in one call.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != sig.size()) {
    throw std::runtime_error("Ed25519 signing failed");  // a broken crypto library is a bug
  }
  return sig;
}

// The URL comes from the login itself, so true means that the holder of login.id signed that URL
// with this nonce. Whether the URL is the relay's own is for the caller to compare. Failures
// inside the crypto library also give false.
bool verify_login(const Login& login, const Nonce& nonce) {
  // OpenSSL verifies against small-order and non-canonical keys too; the
  // identity point would accept R = B, s = 1 for any message.
  if (!is_ed25519_public_key(login.id)) {
    return false;
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, login.id.data(), login.id.size()),
               &EVP_PKEY_free);
  if (!pkey) {
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  const std::vector<std::uint8_t> msg = login_message(login.relay_url, nonce);
  // Compared with 1 because a mismatch gives 0 and other errors may give a negative value, which
  // would count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), login.signature.data(), login.signature.size(), msg.data(), msg.size()) == 1;
}

std::vector<std::uint8_t> encode_challenge(const Nonce& nonce) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + nonce.size());
  out.push_back(static_cast<std::uint8_t>(FrameType::Challenge));
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

std::vector<std::uint8_t> encode_login(const Login& login) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 32 + kSignatureSize + 2 + login.relay_url.size());
  out.push_back(static_cast<std::uint8_t>(FrameType::Login));
  out.insert(out.end(), login.id.begin(), login.id.end());
  out.insert(out.end(), login.signature.begin(), login.signature.end());
  // The URL length takes two bytes, high byte first: 300 is written as 01 2C.
  // canonical_relay_url's limit keeps it in range.
  const std::size_t n = login.relay_url.size();
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), login.relay_url.begin(), login.relay_url.end());
  return out;
}

std::vector<std::uint8_t> encode_welcome() { return {static_cast<std::uint8_t>(FrameType::Welcome)}; }

Result<Nonce> decode_challenge(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame[0] != static_cast<std::uint8_t>(FrameType::Challenge)) {
    return AppError::network("unexpected frame type, expected a challenge");
  }
  // An exact match, so trailing bytes are refused as well as a short nonce.
  if (frame.size() != 1 + kNonceSize) {
    return AppError::network("malformed challenge");
  }
  Nonce n{};
  std::memcpy(n.data(), frame.data() + 1, n.size());
  return n;
}

Result<Login> decode_login(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame[0] != static_cast<std::uint8_t>(FrameType::Login)) {
    return AppError::network("unexpected frame type, expected a login");
  }
  // The type byte, the 32-byte id, the signature and the URL length. With Ed25519's 64-byte
  // signature that is 99, so the length sits at offsets 97 and 98 and the URL starts at 99.
  constexpr std::size_t kFixed = 1 + 32 + kSignatureSize + 2;
  if (frame.size() < kFixed) {
    return AppError::network("truncated login");
  }
  Login login;
  std::memcpy(login.id.data(), frame.data() + 1, 32);
  std::memcpy(login.signature.data(), frame.data() + 33, kSignatureSize);
  const std::size_t n = (std::size_t{frame[kFixed - 2]} << 8) | frame[kFixed - 1];
  // Runs before the URL is copied: the stated length must account for exactly the rest of the
  // frame, so the copy stays within it.
  if (n == 0 || n > kMaxUrl || frame.size() != kFixed + n) {
    return AppError::network("malformed login");
  }
  login.relay_url.assign(reinterpret_cast<const char*>(frame.data() + kFixed), n);
  return login;
}

Result<void> decode_welcome(std::span<const std::uint8_t> frame) {
  if (frame.size() != 1 || frame[0] != static_cast<std::uint8_t>(FrameType::Welcome)) {
    return AppError::network("unexpected frame, expected the welcome");
  }
  return {};
}

FrameQueue::FrameQueue(std::size_t max_bytes, std::size_t max_frame) : max_bytes_(max_bytes), max_frame_(max_frame) {}

std::vector<std::uint8_t> FrameQueue::fresh_frame() {
  std::vector<std::uint8_t> f;
  if (!spare_.empty()) {
    f = std::move(spare_.back());
    spare_.pop_back();
    // Clearing keeps the capacity, which is the gain from reusing a spare buffer.
    f.clear();
  } else {
    // Frames grow to max_frame under load; reserving a fair part up front saves
    // the first few reallocations without pinning much memory per idle peer.
    f.reserve(std::min<std::size_t>(max_frame_, 64 * 1024));
  }
  f.push_back(static_cast<std::uint8_t>(FrameType::Datagrams));
  return f;
}

// Appends to the newest frame while the record fits and opens another when it does not. A refusal
// changes nothing in the queue.
bool FrameQueue::push(const NodeId& id, std::span<const std::uint8_t> datagram) {
  const std::size_t record = kRecordHeader + datagram.size();
  // The extra 1 is the type byte that starts a frame, so a record accepted here fits at least in a
  // fresh one.
  if (record + 1 > max_frame_ || bytes_ + record > max_bytes_) {
    return false;
  }
  if (frames_.empty() || frames_.back().size() + record > max_frame_) {
    frames_.push_back(fresh_frame());
    bytes_ += 1;
  }
  std::vector<std::uint8_t>& f = frames_.back();
  f.insert(f.end(), id.begin(), id.end());
  put_u32(f, datagram.size());
  f.insert(f.end(), datagram.begin(), datagram.end());
  // bytes_ equals the summed size of the queued frames, type bytes included. A 1200-byte datagram
  // adds its 32-byte id, 4-byte length and data, 1236 in all, plus 1 if it opened a frame.
  bytes_ += record;
  return true;
}

// Takes the oldest frame even if it is still being filled, so a lone datagram does not wait for
// company; the next push then opens a new frame.
std::optional<std::vector<std::uint8_t>> FrameQueue::pop() {
  if (frames_.empty()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> f = std::move(frames_.front());
  frames_.pop_front();
  // Uses the size of `f`, since the queue's own vector has been moved from and removed.
  bytes_ -= f.size();
  return f;
}

void FrameQueue::recycle(std::vector<std::uint8_t> frame) {
  // Keep a couple of buffers: enough for the writer's ping-pong.
  if (spare_.size() < 2 && frame.capacity() > 0) {
    spare_.push_back(std::move(frame));
  }
}

std::size_t FrameQueue::drop_oldest() {
  if (frames_.empty()) {
    return 0;
  }
  // Read before the move below empties the vector. All datagrams in that frame go together, and
  // the returned count includes headers and the type byte.
  const std::size_t n = frames_.front().size();
  recycle(std::move(frames_.front()));
  frames_.pop_front();
  bytes_ -= n;
  return n;
}

void FrameQueue::clear() {
  while (!frames_.empty()) {
    // Up to two buffers survive as spares, so sending after a clear need not allocate at once.
    recycle(std::move(frames_.front()));
    frames_.pop_front();
  }
  bytes_ = 0;
}

}  // namespace velnar::node::transport::relay
