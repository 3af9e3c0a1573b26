#include "node/shared/integrations/chain/abi.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velnar::node::chain {
namespace {

constexpr std::size_t kWord = 32;

ByteView ascii(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

Bytes32 size_word(std::size_t n) { return core::u256_be(static_cast<std::uint64_t>(n)); }

std::size_t padded(std::size_t n) { return (n + kWord - 1) / kWord * kWord; }

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes byte_tail(ByteView value) {
  Bytes tail;
  tail.reserve(kWord + padded(value.size()));
  append(tail, size_word(value.size()));
  append(tail, value);
  tail.resize(kWord + padded(value.size()), 0);
  return tail;
}

template <typename T>
Bytes word_array_tail(std::span<const T> values) {
  Bytes tail;
  tail.reserve(kWord * (values.size() + 1));
  append(tail, size_word(values.size()));
  for (const T& v : values) {
    if constexpr (std::is_same_v<T, Bytes32>) {
      append(tail, v);
    } else {
      append(tail, core::u256_be(static_cast<std::uint64_t>(v)));
    }
  }
  return tail;
}

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Selector selector_of(std::string_view signature) {
  const Hash h = core::keccak256(ascii(signature));
  return {h[0], h[1], h[2], h[3]};
}

Hash event_topic(std::string_view signature) { return core::keccak256(ascii(signature)); }

std::string AbiError::text() const {
  switch (kind) {
    case Kind::TopicCount:
      return signature + ": wrong number of topics: " + detail;
    case Kind::SignatureMismatch:
      return signature + ": topic 0 mismatch: " + detail;
    case Kind::Data:
      break;
  }
  return signature + ": cannot decode: " + detail;
}

AppError to_app_error(const AbiError& error) { return AppError::chain(error.text()); }

// ---- writer ----

AbiWriter& AbiWriter::word(const Bytes32& value) {
  Slot slot;
  slot.word = value;
  slots_.push_back(std::move(slot));
  return *this;
}

AbiWriter& AbiWriter::dynamic(Bytes tail) {
  Slot slot;
  slot.dynamic = true;
  slot.tail = std::move(tail);
  slots_.push_back(std::move(slot));
  return *this;
}

AbiWriter& AbiWriter::uint(const U256& value) { return word(value.to_be()); }

AbiWriter& AbiWriter::int64(std::int64_t value) {
  Bytes32 w;
  w.fill(value < 0 ? 0xff : 0x00);
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    w[31 - i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  return word(w);
}

AbiWriter& AbiWriter::bytes(ByteView value) { return dynamic(byte_tail(value)); }
AbiWriter& AbiWriter::string(std::string_view value) { return dynamic(byte_tail(ascii(value))); }
AbiWriter& AbiWriter::bytes32_array(std::span<const Bytes32> values) { return dynamic(word_array_tail(values)); }
AbiWriter& AbiWriter::uint64_array(std::span<const std::uint64_t> values) {
  return dynamic(word_array_tail(values));
}
AbiWriter& AbiWriter::uint32_array(std::span<const std::uint32_t> values) {
  return dynamic(word_array_tail(values));
}

AbiWriter& AbiWriter::tuple(const AbiWriter& inner) {
  const bool is_dynamic = std::any_of(inner.slots_.begin(), inner.slots_.end(), [](const Slot& s) { return s.dynamic; });
  if (is_dynamic) {
    return dynamic(inner.encode());
  }
  // A static tuple sits in the head as its own words.
  Slot slot;
  slot.tail = inner.encode();
  slot.static_words = slot.tail.size() / kWord;
  slots_.push_back(std::move(slot));
  return *this;
}

Bytes AbiWriter::encode() const {
  std::size_t head = 0;
  std::size_t tails = 0;
  for (const Slot& s : slots_) {
    head += s.dynamic ? kWord : kWord * s.static_words;
    tails += s.dynamic ? s.tail.size() : 0;
  }
  Bytes out;
  out.reserve(head + tails);
  std::size_t offset = head;
  for (const Slot& s : slots_) {
    if (s.dynamic) {
      append(out, size_word(offset));
      offset += s.tail.size();
    } else if (!s.tail.empty() || s.static_words == 0) {
      append(out, s.tail);
    } else {
      append(out, s.word);
    }
  }
  for (const Slot& s : slots_) {
    if (s.dynamic) {
      append(out, s.tail);
    }
  }
  return out;
}

Bytes AbiWriter::calldata(const Selector& selector) const {
  Bytes out(selector.begin(), selector.end());
  append(out, encode());
  return out;
}

// ---- reader ----

AbiReader::AbiReader(ByteView data, std::size_t head_words, DecodeRules rules)
    : data_(data), base_(0), head_words_(head_words), rules_(rules), state_(&own_) {
  if (head_words > data.size() / kWord) {
    fail("data of " + std::to_string(data.size()) + " bytes is shorter than its " + std::to_string(head_words) +
         " head words");
    return;
  }
  touch(kWord * head_words);
}

AbiReader::AbiReader(const AbiReader& parent, std::size_t base, std::size_t head_words)
    : data_(parent.data_), base_(base), head_words_(head_words), rules_(parent.rules_), state_(parent.state_) {
  if (!ok()) {
    return;
  }
  if (head_words > (data_.size() - base) / kWord) {
    fail("nested tuple at byte " + std::to_string(base) + " reaches past the data");
    return;
  }
  touch(base + kWord * head_words);
}

void AbiReader::fail(std::string detail) {
  if (!state_->error) {
    state_->error = std::move(detail);
  }
}

void AbiReader::touch(std::size_t end) { state_->max_end = std::max(state_->max_end, end); }

std::optional<Bytes32> AbiReader::next_word() {
  if (!ok()) {
    return std::nullopt;
  }
  if (next_ >= head_words_) {
    // A decoder asking for more words than it declared is a bug of the decoder.
    fail("read past the " + std::to_string(head_words_) + " head words");
    return std::nullopt;
  }
  Bytes32 w;
  std::memcpy(w.data(), data_.data() + base_ + kWord * next_, kWord);
  ++next_;
  return w;
}

U256 AbiReader::uint256() {
  auto w = next_word();
  return w ? U256::from_be(*w) : U256();
}

std::uint64_t AbiReader::narrow(int bits) {
  const std::size_t index = next_;
  auto w = next_word();
  if (!w) {
    return 0;
  }
  const std::size_t value_bytes = static_cast<std::size_t>(bits) / 8;
  if (rules_.exact_widths && !all_zero(ByteView(*w).first(kWord - value_bytes))) {
    fail("word " + std::to_string(index) + " does not fit uint" + std::to_string(bits));
    return 0;
  }
  std::uint64_t v = 0;
  for (std::size_t i = kWord - value_bytes; i < kWord; ++i) {
    v = (v << 8) | (*w)[i];
  }
  return v;
}

std::int64_t AbiReader::int64() {
  const std::size_t index = next_;
  auto w = next_word();
  if (!w) {
    return 0;
  }
  std::uint64_t u = 0;
  for (std::size_t i = 24; i < kWord; ++i) {
    u = (u << 8) | (*w)[i];
  }
  const auto v = static_cast<std::int64_t>(u);
  if (rules_.exact_widths) {
    const std::uint8_t fill = v < 0 ? 0xff : 0x00;
    if (!std::all_of(w->begin(), w->begin() + 24, [fill](std::uint8_t b) { return b == fill; })) {
      fail("word " + std::to_string(index) + " does not fit int64");
      return 0;
    }
  }
  return v;
}

bool AbiReader::boolean() {
  const std::size_t index = next_;
  auto w = next_word();
  if (!w) {
    return false;
  }
  if (rules_.exact_widths) {
    if (!all_zero(ByteView(*w).first(31)) || (*w)[31] > 1) {
      fail("word " + std::to_string(index) + " is not a bool");
      return false;
    }
    return (*w)[31] == 1;
  }
  return !all_zero(*w);
}

bool AbiReader::any_nonzero() {
  auto w = next_word();
  return w && !all_zero(*w);
}

Address AbiReader::address() {
  const std::size_t index = next_;
  auto w = next_word();
  Address a{};
  if (!w) {
    return a;
  }
  if (rules_.exact_widths && !all_zero(ByteView(*w).first(12))) {
    fail("word " + std::to_string(index) + " is not an address");
    return a;
  }
  std::memcpy(a.data(), w->data() + 12, 20);
  return a;
}

Bytes32 AbiReader::bytes32() {
  auto w = next_word();
  return w ? *w : Bytes32{};
}

std::optional<std::size_t> AbiReader::tail_start() {
  const std::size_t index = next_;
  auto w = next_word();
  if (!w) {
    return std::nullopt;
  }
  const U256 offset = U256::from_be(*w);
  const std::size_t room = data_.size() - base_;
  if (!offset.fits_u64() || static_cast<std::uint64_t>(offset.lo) > room ||
      room - static_cast<std::size_t>(offset.lo) < kWord) {
    fail("offset in word " + std::to_string(index) + " points outside the data");
    return std::nullopt;
  }
  const auto off = static_cast<std::size_t>(offset.lo);
  if (rules_.exact_widths && (off % kWord != 0 || off < kWord * head_words_)) {
    fail("offset in word " + std::to_string(index) + " is not a word past the head");
    return std::nullopt;
  }
  return base_ + off;
}

std::optional<std::size_t> AbiReader::tail_length(std::size_t pos, std::size_t element_size) {
  Bytes32 w;
  std::memcpy(w.data(), data_.data() + pos, kWord);
  const U256 length = U256::from_be(w);
  const std::size_t room = data_.size() - pos - kWord;
  if (!length.fits_u64() || static_cast<std::uint64_t>(length.lo) > room / element_size) {
    fail("length at byte " + std::to_string(pos) + " reaches past the data");
    return std::nullopt;
  }
  return static_cast<std::size_t>(length.lo);
}

std::optional<ByteView> AbiReader::byte_tail() {
  auto pos = tail_start();
  if (!pos) {
    return std::nullopt;
  }
  auto len = tail_length(*pos, 1);
  if (!len) {
    return std::nullopt;
  }
  const std::size_t content = *pos + kWord;
  if (rules_.exact_widths) {
    const std::size_t full = padded(*len);
    if (full > data_.size() - content) {
      fail("padding of the bytes at byte " + std::to_string(*pos) + " reaches past the data");
      return std::nullopt;
    }
    if (!all_zero(data_.subspan(content + *len, full - *len))) {
      fail("non-zero padding after the bytes at byte " + std::to_string(*pos));
      return std::nullopt;
    }
    touch(content + full);
  } else {
    touch(content + *len);
  }
  return data_.subspan(content, *len);
}

Bytes AbiReader::bytes() {
  auto view = byte_tail();
  return view ? Bytes(view->begin(), view->end()) : Bytes();
}

std::string AbiReader::string() {
  auto view = byte_tail();
  return view ? std::string(view->begin(), view->end()) : std::string();
}

std::vector<Bytes32> AbiReader::bytes32_array() {
  auto pos = tail_start();
  if (!pos) {
    return {};
  }
  auto len = tail_length(*pos, kWord);
  if (!len) {
    return {};
  }
  std::vector<Bytes32> out(*len);
  for (std::size_t i = 0; i < *len; ++i) {
    std::memcpy(out[i].data(), data_.data() + *pos + kWord * (i + 1), kWord);
  }
  touch(*pos + kWord * (*len + 1));
  return out;
}

namespace {

template <typename T>
std::vector<T> narrow_array(ByteView data, std::size_t pos, std::size_t len, bool exact, std::string& error) {
  constexpr std::size_t value_bytes = sizeof(T);
  std::vector<T> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t* w = data.data() + pos + kWord * (i + 1);
    if (exact && !all_zero(ByteView(w, kWord - value_bytes))) {
      error = "element " + std::to_string(i) + " of the array at byte " + std::to_string(pos) + " does not fit uint" +
              std::to_string(8 * value_bytes);
      return {};
    }
    std::uint64_t v = 0;
    for (std::size_t j = kWord - value_bytes; j < kWord; ++j) {
      v = (v << 8) | w[j];
    }
    out[i] = static_cast<T>(v);
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> AbiReader::uint64_array() {
  auto pos = tail_start();
  auto len = pos ? tail_length(*pos, kWord) : std::nullopt;
  if (!len) {
    return {};
  }
  std::string error;
  auto out = narrow_array<std::uint64_t>(data_, *pos, *len, rules_.exact_widths, error);
  if (!error.empty()) {
    fail(std::move(error));
    return {};
  }
  touch(*pos + kWord * (*len + 1));
  return out;
}

std::vector<std::uint32_t> AbiReader::uint32_array() {
  auto pos = tail_start();
  auto len = pos ? tail_length(*pos, kWord) : std::nullopt;
  if (!len) {
    return {};
  }
  std::string error;
  auto out = narrow_array<std::uint32_t>(data_, *pos, *len, rules_.exact_widths, error);
  if (!error.empty()) {
    fail(std::move(error));
    return {};
  }
  touch(*pos + kWord * (*len + 1));
  return out;
}

AbiReader AbiReader::tuple(std::size_t head_words) {
  auto pos = tail_start();
  // On failure the nested reader starts failed (the error is already kept).
  return AbiReader(*this, pos.value_or(0), head_words);
}

tl::expected<void, std::string> AbiReader::finish() {
  if (state_->error) {
    return tl::unexpected(*state_->error);
  }
  if (state_ == &own_ && rules_.exact_size && state_->max_end != data_.size()) {
    return tl::unexpected(std::to_string(data_.size() - state_->max_end) + " bytes after the tuple");
  }
  return {};
}

std::optional<std::uint64_t> topic_uint64(const Bytes32& topic, bool exact_widths) {
  if (exact_widths && !all_zero(ByteView(topic).first(24))) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 24; i < kWord; ++i) {
    v = (v << 8) | topic[i];
  }
  return v;
}

std::optional<Address> topic_address(const Bytes32& topic, bool exact_widths) {
  if (exact_widths && !all_zero(ByteView(topic).first(12))) {
    return std::nullopt;
  }
  Address a;
  std::memcpy(a.data(), topic.data() + 12, 20);
  return a;
}

}  // namespace velnar::node::chain
