// The one codec of the contract bindings: a call, answer or event struct lists
// its members in ABI order (`kFields`, indexed event parameters marked), and
// these templates encode and decode it over AbiWriter and AbiReader. The
// checks at the end compare a binding with its signature text and with the
// compiled contract's ABI at compile time. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "node/shared/integrations/chain/abi.hpp"
#include "node/shared/integrations/chain/abi_entry.hpp"

namespace velnar::node::chain::binding {

using Topics = std::span<const Bytes32>;

// Reads indexed values out of a log's topics; sticky errors like AbiReader.
class TopicReader {
 public:
  TopicReader(Topics topics, bool exact_widths) : topics_(topics), exact_widths_(exact_widths) {}
  std::uint64_t uint64(std::size_t index);
  Address address(std::size_t index);
  const std::optional<std::string>& error() const { return error_; }

 private:
  Topics topics_;
  bool exact_widths_;
  std::optional<std::string> error_;
};

// Checks the topic count (exactly `topic_count`, or at least it when
// `at_least`) and topic 0; none when both hold.
std::optional<AbiError> check_log_shape(std::string_view signature, const Hash& expected, Topics topics,
                                        std::size_t topic_count, bool at_least);

// ---- the ABI type of each member type ----

template <typename T>
using As = std::type_identity<T>;

// The ABI name of a member type; empty for a type the codec does not know.
template <typename T>
constexpr std::string_view abi_name(As<T> /*type*/) {
  return {};
}
constexpr std::string_view abi_name(As<U256>) { return "uint256"; }
constexpr std::string_view abi_name(As<std::uint64_t>) { return "uint64"; }
constexpr std::string_view abi_name(As<std::uint32_t>) { return "uint32"; }
constexpr std::string_view abi_name(As<std::uint8_t>) { return "uint8"; }
constexpr std::string_view abi_name(As<bool>) { return "bool"; }
constexpr std::string_view abi_name(As<Address>) { return "address"; }
constexpr std::string_view abi_name(As<Bytes32>) { return "bytes32"; }
constexpr std::string_view abi_name(As<Bytes>) { return "bytes"; }
constexpr std::string_view abi_name(As<std::string>) { return "string"; }
constexpr std::string_view abi_name(As<std::vector<Bytes32>>) { return "bytes32[]"; }
constexpr std::string_view abi_name(As<std::vector<std::uint64_t>>) { return "uint64[]"; }
constexpr std::string_view abi_name(As<std::vector<std::uint32_t>>) { return "uint32[]"; }

// Writes and reads of each member type through AbiWriter and AbiReader, and
// for the types an event may index, topic reads and words. Defined in
// abi_binding.cpp, so that includers do not compile them.
void write_member(AbiWriter& w, const U256& v);
void write_member(AbiWriter& w, std::uint64_t v);
void write_member(AbiWriter& w, std::uint32_t v);
void write_member(AbiWriter& w, std::uint8_t v);
void write_member(AbiWriter& w, bool v);
void write_member(AbiWriter& w, const Address& v);
void write_member(AbiWriter& w, const Bytes32& v);
void write_member(AbiWriter& w, const Bytes& v);
void write_member(AbiWriter& w, const std::string& v);
void write_member(AbiWriter& w, const std::vector<Bytes32>& v);
void write_member(AbiWriter& w, const std::vector<std::uint64_t>& v);
void write_member(AbiWriter& w, const std::vector<std::uint32_t>& v);
U256 read_member(AbiReader& r, As<U256>);
std::uint64_t read_member(AbiReader& r, As<std::uint64_t>);
std::uint32_t read_member(AbiReader& r, As<std::uint32_t>);
std::uint8_t read_member(AbiReader& r, As<std::uint8_t>);
bool read_member(AbiReader& r, As<bool>);
Address read_member(AbiReader& r, As<Address>);
Bytes32 read_member(AbiReader& r, As<Bytes32>);
Bytes read_member(AbiReader& r, As<Bytes>);
std::string read_member(AbiReader& r, As<std::string>);
std::vector<Bytes32> read_member(AbiReader& r, As<std::vector<Bytes32>>);
std::vector<std::uint64_t> read_member(AbiReader& r, As<std::vector<std::uint64_t>>);
std::vector<std::uint32_t> read_member(AbiReader& r, As<std::vector<std::uint32_t>>);
std::uint64_t read_topic(TopicReader& t, std::size_t index, As<std::uint64_t>);
Address read_topic(TopicReader& t, std::size_t index, As<Address>);
Bytes32 topic_word(std::uint64_t v);
Bytes32 topic_word(const Address& v);

// ---- field lists ----

// How a member travels: in the data tuple, as the next event topic, or as a
// bool read the lenient way (any non-zero word is true, whatever the rules).
enum class Via : std::uint8_t { Data, Topic, AnyNonzero };

template <Via V, typename S, typename M>
struct Field {
  using Member = M;
  static constexpr Via kVia = V;
  M S::*member;
};

template <typename S, typename M>
constexpr Field<Via::Data, S, M> as_field(M S::*member) {
  return {member};
}
template <Via V, typename S, typename M>
constexpr Field<V, S, M> as_field(Field<V, S, M> field) {
  return field;
}
// An indexed event parameter.
template <typename S, typename M>
constexpr Field<Via::Topic, S, M> indexed(M S::*member) {
  return {member};
}
template <typename S>
constexpr Field<Via::AnyNonzero, S, bool> any_nonzero(bool S::*member) {
  return {member};
}
// A list of fields: a plain nested aggregate rather than std::tuple, which
// every includer would instantiate for each binding at a far higher cost.
template <typename... F>
struct FieldList {
  static constexpr std::size_t kSize = 0;
};
template <typename F, typename... R>
struct FieldList<F, R...> {
  static constexpr std::size_t kSize = 1 + sizeof...(R);
  F first;
  FieldList<R...> rest;
};

constexpr FieldList<> make_field_list() { return {}; }
template <typename F, typename... R>
constexpr FieldList<F, R...> make_field_list(F first, R... rest) {
  return {first, make_field_list(rest...)};
}

// Calls fn(field...) with the list's fields in order, like std::apply.
template <typename Fn, typename... Done>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldList<>& /*list*/, const Done&... done) {
  return fn(done...);
}
template <typename Fn, typename F, typename... R, typename... Done>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldList<F, R...>& list, const Done&... done) {
  return apply_fields(std::forward<Fn>(fn), list.rest, done..., list.first);
}

// The members in ABI order: member pointers, or indexed(...) / any_nonzero(...).
template <typename... F>
constexpr auto fields(F... f) {
  return make_field_list(as_field(f)...);
}

template <typename T>
concept Described = requires {
  T::kFields;
};

template <typename T>
constexpr std::size_t count_fields(Via via) {
  return apply_fields([via](const auto&... f) { return (std::size_t{0} + ... + (f.kVia == via ? 1u : 0u)); },
                      T::kFields);
}

// ---- encoding and decoding ----

template <typename T>
const Selector& selector() {
  // Hashed once per signature, on first use (thread-safe statics).
  static const Selector kSelector = selector_of(T::kSignature);
  return kSelector;
}

template <typename E>
const Hash& topic_of() {
  static const Hash kTopic = event_topic(E::kSignature);
  return kTopic;
}

// Writes a described value's data members, or a plain value as one member.
template <typename T>
void write_value(AbiWriter& w, const T& value) {
  if constexpr (Described<T>) {
    apply_fields(
        [&](const auto&... f) {
          (
              [&] {
                if constexpr (std::decay_t<decltype(f)>::kVia != Via::Topic) {
                  write_member(w, value.*f.member);
                }
              }(),
              ...);
        },
        T::kFields);
  } else {
    write_member(w, value);
  }
}

// Reads a described value (its indexed members from `topics`), or a plain one.
template <typename T>
T read_value(AbiReader& r, TopicReader* topics = nullptr) {
  if constexpr (Described<T>) {
    T value;
    std::size_t next_topic = 1;
    apply_fields(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::decay_t<decltype(f)>;
                if constexpr (F::kVia == Via::Topic) {
                  value.*f.member = read_topic(*topics, next_topic++, As<typename F::Member>{});
                } else if constexpr (F::kVia == Via::AnyNonzero) {
                  value.*f.member = r.any_nonzero();
                } else {
                  value.*f.member = read_member(r, As<typename F::Member>{});
                }
              }(),
              ...);
        },
        T::kFields);
    return value;
  } else {
    return read_member(r, As<T>{});
  }
}

template <typename T>
constexpr std::size_t data_words() {
  if constexpr (Described<T>) {
    return std::decay_t<decltype(T::kFields)>::kSize - count_fields<T>(Via::Topic);
  } else {
    return 1;
  }
}

inline AbiError data_error(std::string_view signature, std::string detail) {
  return AbiError{AbiError::Kind::Data, std::string(signature), std::move(detail)};
}

// A call's calldata: its selector followed by its arguments.
template <typename T>
Bytes encode_call(const T& call) {
  AbiWriter w;
  write_value(w, call);
  return w.calldata(selector<T>());
}

// The calldata and the signature text of whichever call a variant holds.
template <typename Variant>
Bytes encode_any(const Variant& call) {
  return std::visit([](const auto& c) { return c.encode(); }, call);
}
template <typename Variant>
std::string_view signature_of(const Variant& call) {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kSignature; }, call);
}

// A call's arguments back out of its calldata.
template <typename T>
AbiResult<T> decode_call(ByteView calldata, DecodeRules rules = kStrict) {
  const Selector& want = selector<T>();
  if (calldata.size() < want.size() || !std::equal(want.begin(), want.end(), calldata.begin())) {
    return tl::unexpected(AbiError{AbiError::Kind::SignatureMismatch, std::string(T::kSignature), "selector"});
  }
  AbiReader r(calldata.subspan(want.size()), data_words<T>(), rules);
  T call = read_value<T>(r);
  if (auto done = r.finish(); !done) {
    return tl::unexpected(data_error(T::kSignature, std::move(done).error()));
  }
  return call;
}

// A view's answer as the contract returns it.
template <typename T>
Bytes encode_answer(const typename T::Answer& answer) {
  AbiWriter w;
  write_value(w, answer);
  return w.encode();
}

template <typename T>
AbiResult<typename T::Answer> decode_answer(ByteView data, DecodeRules rules) {
  using Answer = typename T::Answer;
  AbiReader r(data, data_words<Answer>(), rules);
  Answer value = read_value<Answer>(r);
  if (auto done = r.finish(); !done) {
    return tl::unexpected(data_error(T::kSignature, std::move(done).error()));
  }
  return value;
}

struct Log {
  std::vector<Bytes32> topics;
  Bytes data;
};

// An event as a log: topic 0, the indexed members, and the rest as data.
template <typename E>
Log encode_event(const E& event) {
  Log log;
  log.topics.push_back(E::topic());
  apply_fields(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::decay_t<decltype(f)>;
              if constexpr (F::kVia == Via::Topic) {
                log.topics.push_back(topic_word(event.*f.member));
              }
            }(),
            ...);
      },
      E::kFields);
  AbiWriter w;
  write_value(w, event);
  log.data = w.encode();
  return log;
}

// Exactly the expected topics, topic 0 the event's, then its members.
template <typename E>
AbiResult<E> decode_event(Topics topics, ByteView data, DecodeRules rules) {
  if (auto shape = check_log_shape(E::kSignature, E::topic(), topics, 1 + count_fields<E>(Via::Topic), false)) {
    return tl::unexpected(std::move(*shape));
  }
  TopicReader t(topics, rules.exact_widths);
  AbiReader d(data, data_words<E>(), rules);
  E event = read_value<E>(d, &t);
  if (t.error()) {
    return tl::unexpected(data_error(E::kSignature, *t.error()));
  }
  if (auto done = d.finish(); !done) {
    return tl::unexpected(data_error(E::kSignature, std::move(done).error()));
  }
  return event;
}

// ---- compile-time checks ----

// "getSlot(uint64,uint32)" -> "uint64,uint32".
constexpr std::string_view params_of(std::string_view signature) {
  const std::size_t open = signature.find('(');
  return signature.substr(open + 1, signature.size() - open - 2);
}

// Takes `name` off the front of a comma-separated type list.
constexpr bool take_type(std::string_view& list, std::string_view name) {
  const std::size_t comma = list.find(',');
  if (list.substr(0, comma) != name) {
    return false;
  }
  list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  return true;
}

// Whether the members of T (or T itself, when plain) spell `types` in order.
template <typename T>
constexpr bool spells(std::string_view types) {
  if constexpr (Described<T>) {
    const bool each = apply_fields(
        [&](const auto&... f) {
          return (take_type(types, abi_name(As<typename std::decay_t<decltype(f)>::Member>{})) && ...);
        },
        T::kFields);
    return each && types.empty();
  } else {
    return types == abi_name(As<T>{});
  }
}

template <typename E>
constexpr std::uint32_t indexed_mask() {
  std::uint32_t mask = 0;
  std::uint32_t bit = 1;
  apply_fields([&](const auto&... f) { ((mask |= (f.kVia == Via::Topic ? bit : 0u), bit <<= 1), ...); }, E::kFields);
  return mask;
}

template <typename T, const auto& kContract>
constexpr bool check_call() {
  static_assert(spells<T>(params_of(T::kSignature)), "a binding's fields differ from its signature's parameters");
  static_assert(find_abi_entry(kContract, AbiEntry::Kind::Function, T::kSignature).has_value(),
                "a binding's function is not in the compiled contract (contracts/out)");
  return true;
}

template <typename T, const auto& kContract>
constexpr bool check_view() {
  constexpr std::optional<AbiEntry> entry = find_abi_entry(kContract, AbiEntry::Kind::Function, T::kSignature);
  static_assert(check_call<T, kContract>());
  static_assert(!entry || spells<typename T::Answer>(entry->outputs),
                "a view's answer differs from the compiled function's outputs");
  return true;
}

template <typename E, const auto& kContract>
constexpr bool check_event() {
  constexpr std::optional<AbiEntry> entry = find_abi_entry(kContract, AbiEntry::Kind::Event, E::kSignature);
  static_assert(spells<E>(params_of(E::kSignature)), "an event's fields differ from its signature's parameters");
  static_assert(entry.has_value(), "a binding's event is not in the compiled contract (contracts/out)");
  static_assert(!entry || (entry->indexed == indexed_mask<E>() && !entry->anonymous),
                "an event's indexed fields differ from the compiled event's indexed parameters");
  return true;
}

template <typename Variant, const auto& kContract>
constexpr bool check_calls() {
  return []<typename... T>(std::type_identity<std::variant<T...>>) {
    return (check_call<T, kContract>() && ...);
  }(std::type_identity<Variant>{});
}

template <const auto& kContract, typename... T>
constexpr bool check_views() {
  return (check_view<T, kContract>() && ...);
}

template <const auto& kContract, typename... E>
constexpr bool check_events() {
  return (check_event<E, kContract>() && ...);
}

}  // namespace velnar::node::chain::binding

// The members a call binding declares by hand (`Bytes encode() const;`), a
// view binding (its calldata and its answer's decoder) and an event binding
// (topic 0, the decoder, equality) declare through these; the DEFINE forms
// give their bodies, over the templates above, in the binding's .cpp file.
#define VELNAR_ABI_VIEW() \
  Bytes encode() const;   \
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict)

#define VELNAR_ABI_EVENT(Type)                                                              \
  static const Hash& topic();                                                               \
  static AbiResult<Type> decode(Topics topics, ByteView data, DecodeRules rules = kStrict); \
  friend bool operator==(const Type&, const Type&) = default

#define VELNAR_ABI_DEFINE_CALL(Type) \
  Bytes Type::encode() const { return ::velnar::node::chain::binding::encode_call(*this); }

#define VELNAR_ABI_DEFINE_VIEW(Type)                                           \
  VELNAR_ABI_DEFINE_CALL(Type)                                                 \
  AbiResult<Type::Answer> Type::decode(ByteView answer, DecodeRules rules) {   \
    return ::velnar::node::chain::binding::decode_answer<Type>(answer, rules); \
  }

#define VELNAR_ABI_DEFINE_EVENT(Type)                                                    \
  const Hash& Type::topic() { return ::velnar::node::chain::binding::topic_of<Type>(); } \
  AbiResult<Type> Type::decode(Topics topics, ByteView data, DecodeRules rules) {        \
    return ::velnar::node::chain::binding::decode_event<Type>(topics, data, rules);      \
  }
