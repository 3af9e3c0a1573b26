/*
 * Connects the binding templates to the ABI codec: overloads picked by member type hand each value
 * to the AbiWriter or AbiReader method for its ABI type, while indexed event parameters go through
 * TopicReader. Decoding an event runs check_log_shape first, then reads topics and data, and looks
 * at the recorded errors last. That order matters because TopicReader indexes the topics with no
 * bounds check of its own.
 */
#include "node/shared/integrations/chain/abi_binding.hpp"

namespace velnar::node::chain::binding {

void write_member(AbiWriter& w, const U256& v) { w.uint(v); }
void write_member(AbiWriter& w, std::uint64_t v) { w.uint(v); }
// Widening loses nothing: an ABI uint of any width fills a whole 32-byte head word.
void write_member(AbiWriter& w, std::uint32_t v) { w.uint(std::uint64_t{v}); }
void write_member(AbiWriter& w, std::uint8_t v) { w.uint(std::uint64_t{v}); }
void write_member(AbiWriter& w, bool v) { w.boolean(v); }
void write_member(AbiWriter& w, const Address& v) { w.address(v); }
void write_member(AbiWriter& w, const Bytes32& v) { w.bytes32(v); }
void write_member(AbiWriter& w, const Bytes& v) { w.bytes(v); }
void write_member(AbiWriter& w, const std::string& v) { w.string(v); }
void write_member(AbiWriter& w, const std::vector<Bytes32>& v) { w.bytes32_array(v); }
void write_member(AbiWriter& w, const std::vector<std::uint64_t>& v) { w.uint64_array(v); }
void write_member(AbiWriter& w, const std::vector<std::uint32_t>& v) { w.uint32_array(v); }

// The As tag selects the overload, since C++ cannot overload on return type alone.
U256 read_member(AbiReader& r, As<U256>) { return r.uint256(); }
std::uint64_t read_member(AbiReader& r, As<std::uint64_t>) { return r.uint64(); }
std::uint32_t read_member(AbiReader& r, As<std::uint32_t>) { return r.uint32(); }
std::uint8_t read_member(AbiReader& r, As<std::uint8_t>) { return r.uint8(); }
// Follows the reader's rules: a word holding 2 is an error under kStrict and true under kLenient.
// Members marked any_nonzero bypass this overload.
bool read_member(AbiReader& r, As<bool>) { return r.boolean(); }
Address read_member(AbiReader& r, As<Address>) { return r.address(); }
Bytes32 read_member(AbiReader& r, As<Bytes32>) { return r.bytes32(); }
Bytes read_member(AbiReader& r, As<Bytes>) { return r.bytes(); }
std::string read_member(AbiReader& r, As<std::string>) { return r.string(); }
std::vector<Bytes32> read_member(AbiReader& r, As<std::vector<Bytes32>>) { return r.bytes32_array(); }
std::vector<std::uint64_t> read_member(AbiReader& r, As<std::vector<std::uint64_t>>) { return r.uint64_array(); }
std::vector<std::uint32_t> read_member(AbiReader& r, As<std::vector<std::uint32_t>>) { return r.uint32_array(); }

std::uint64_t read_topic(TopicReader& t, std::size_t index, As<std::uint64_t>) { return t.uint64(index); }
Address read_topic(TopicReader& t, std::size_t index, As<Address>) { return t.address(index); }
// Big-endian puts the value at the end of the word: 5 becomes 31 zero bytes, then 0x05.
Bytes32 topic_word(std::uint64_t v) { return U256(U128{v}).to_be(); }
Bytes32 topic_word(const Address& v) { return core::address_word(v); }

std::uint64_t TopicReader::uint64(std::size_t index) {
  // Keeps the first error. The zero is a placeholder, which decode_event discards once it sees
  // error().
  if (error_) {
    return 0;
  }
  // Index 0 is the event's own hash, so indexed members start at 1.
  auto v = topic_uint64(topics_[index], exact_widths_);
  if (!v) {
    error_ = "topic " + std::to_string(index) + " does not fit uint64";
    return 0;
  }
  return *v;
}

Address TopicReader::address(std::size_t index) {
  if (error_) {
    return {};
  }
  auto v = topic_address(topics_[index], exact_widths_);
  if (!v) {
    error_ = "topic " + std::to_string(index) + " is not an address";
    return {};
  }
  return *v;
}

std::optional<AbiError> check_log_shape(std::string_view signature, const Hash& expected, Topics topics,
                                        std::size_t topic_count, bool at_least) {
  // An event with two indexed members needs exactly 3 topics; a log with 4 passes only when
  // at_least is set.
  const bool count_ok = at_least ? topics.size() >= topic_count : topics.size() == topic_count;
  if (!count_ok) {
    return AbiError{AbiError::Kind::TopicCount, std::string(signature),
                    (at_least ? "at least " : "expected ") + std::to_string(topic_count) + ", got " +
                        std::to_string(topics.size())};
  }
  // Must follow the count check, which guarantees a first topic as long as topic_count is at least
  // 1.
  if (topics[0] != expected) {
    return AbiError{AbiError::Kind::SignatureMismatch, std::string(signature),
                    "expected " + to_hex(expected) + ", got " + to_hex(topics[0])};
  }
  return std::nullopt;
}

}  // namespace velnar::node::chain::binding
