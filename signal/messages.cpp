/*
 * Turns a server's JSON text into typed messages, and the host's typed messages into JSON text.
 * Reading parses the whole text first, picks the variant by the tag's position in a name table,
 * then pulls the fields through an ObjectReader whose verdict is asked for once, at the end.
 * Writing and debug rendering visit the variant and share one string escaper. No state is kept
 * between calls, but the name tables, the enum and the switch in the reader must stay in step.
 */
#include "signal/messages.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace velnar::signal {

namespace {

using core::JsonError;
using core::JsonValue;

// The position is the meaning: read_message switches on the index, and its default branch takes
// index 4. A tag added here without its own case would be read as an error message.
constexpr std::array<std::string_view, 5> kTags = {"challenge", "ready", "offer", "candidate", "error"};
// Both code tables follow the order of ErrorCode's enumerators, because the index is cast to the
// enum on reading and the enum to the index on writing: "timeout" at 2 is ErrorCode::Timeout.
constexpr std::array<std::string_view, 4> kCodes = {"not_found", "bad_request", "timeout", "internal"};
constexpr std::array<std::string_view, 4> kCodeNames = {"NotFound", "BadRequest", "Timeout", "Internal"};

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return i;
    }
  }
  return std::nullopt;
}

// A quoted string with JSON's escapes; the debug form writes other control
// characters as \u{..} instead of \u00XX. The bytes are otherwise kept as they
// are: an SDP's signature covers them exactly.
void append_quoted(std::string& out, std::string_view s, bool debug = false) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could be negative,
        // compare below 0x20 and be escaped instead of copied.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || (debug && u == 0x7f)) {
          char buf[12];
          std::snprintf(buf, sizeof buf, debug ? "\\u{%x}" : "\\u%04x", static_cast<unsigned>(u));
          out += buf;
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

void append_string(std::string& out, std::string_view s) { append_quoted(out, s); }

void append_json(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      break;
    case JsonValue::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case JsonValue::Kind::Number:
      // The number's own text is copied rather than a converted value, so 1.50 does not turn into
      // 1.5 and no precision is lost.
      out += v.text();
      break;
    case JsonValue::Kind::String:
      append_string(out, v.text());
      break;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : v.items()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      // Keys and values lie in two parallel sequences, so one index pairs them and the members
      // come out in the order they are stored.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) {
          out.push_back(',');
        }
        append_string(out, v.keys()[i].text);
        out.push_back(':');
        append_json(out, v.items()[i]);
      }
      out.push_back('}');
      break;
    }
  }
}

// Builds one compact object, "t" first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string_view tag) {
    out_ = "{\"t\":";
    append_string(out_, tag);
  }
  // Can put the comma first without a test, since the constructor has already written the "t"
  // member. It leaves the object waiting for a value, so a value must follow before the next key
  // or finish.
  ObjectWriter& key(std::string_view name) {
    out_.push_back(',');
    append_string(out_, name);
    out_.push_back(':');
    return *this;
  }
  ObjectWriter& str(std::string_view name, std::string_view value) {
    key(name);
    append_string(out_, value);
    return *this;
  }
  // An absent value is still written, as an explicit null, so the key is present in the output
  // either way.
  ObjectWriter& json(std::string_view name, const std::optional<JsonValue>& value) {
    key(name);
    if (value) {
      append_json(out_, *value);
    } else {
      out_ += "null";
    }
    return *this;
  }
  std::string finish() {
    out_.push_back('}');
    // Moves the buffer out, so the writer is spent after this call.
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::string quoted_debug(std::string_view s) {
  std::string out;
  append_quoted(out, s, true);
  return out;
}

}  // namespace

// Identifiers inside messages: a JSON string of exactly their hex length. Found
// by the JSON reader through argument-dependent lookup.
template <std::size_t N, typename Tag>
core::JsonResult<HexId<N, Tag>> json_read(const JsonValue& v, core::JsonTag<HexId<N, Tag>>) {
  // The two failures stay distinct: a number here is reported as a wrong type, while a string of
  // the wrong length or alphabet gets the hex-length text, placed at the start of the value.
  if (!v.is_string()) {
    return tl::unexpected(core::invalid_type(v, "a string of lowercase hex characters"));
  }
  auto id = HexId<N, Tag>::parse(v.text());
  if (!id) {
    return tl::unexpected(JsonError::at(id.error().text(), v.begin()));
  }
  return *id;
}

namespace {

tl::unexpected<std::string> failed(const JsonError& e) { return tl::unexpected(e.display()); }

core::JsonResult<ErrorCode> read_code(const JsonValue& v) {
  if (!v.is_string()) {
    return tl::unexpected(core::invalid_type(v, "a string"));
  }
  auto i = index_of(kCodes, v.text());
  if (!i) {
    return tl::unexpected(JsonError::at(core::unknown_variant(v.text(), kCodes), v.begin()));
  }
  // Valid only because index_of returned a position in kCodes, which matches the enumerator's
  // value.
  return static_cast<ErrorCode>(*i);
}

// To be called after the last field has been asked for. Field errors surface in finish, so a
// message with a failed field is dropped here instead of being returned half filled.
template <typename T>
tl::expected<ServerToProvider, std::string> done(core::ObjectReader& r, T value) {
  auto finished = r.finish();
  if (!finished) {
    return failed(finished.error());
  }
  return ServerToProvider{std::move(value)};
}

}  // namespace

// `code` must be one of the declared enumerators, as it serves directly as the table index.
std::string_view wire_name(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }
std::string_view debug_name(ErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }

tl::expected<ServerToProvider, std::string> read_message(std::string_view text) {
  // The strict parser refuses a key repeated in any object, the message's own
  // "t" included, and anything after the value but white space.
  auto parsed = core::parse_json(text);
  if (!parsed) {
    return failed(parsed.error());
  }
  const JsonValue& v = *parsed;
  if (!v.is_object()) {
    return failed(core::invalid_type(v, "a JSON object"));
  }
  const JsonValue* tag = v.find("t");
  if (tag == nullptr) {
    // An absent key has no position of its own, so the error points to the end of the object.
    return failed(JsonError::at("missing field `t`", v.end()));
  }
  if (!tag->is_string()) {
    return failed(core::invalid_type(*tag, "a string"));
  }
  const auto variant = index_of(kTags, tag->text());
  if (!variant) {
    return failed(JsonError::at(core::unknown_variant(tag->text(), kTags), tag->begin()));
  }
  switch (*variant) {
    case 0: {
      core::ObjectReader r(v, "struct Challenge", 1);
      ServerToProvider::Challenge m;
      m.nonce = r.required<Nonce>("nonce");
      return done(r, std::move(m));
    }
    case 1:
      // No reader runs because there are no fields to take. Whatever else the object holds is
      // ignored, so {"t":"ready","nonce":5} is still Ready.
      return ServerToProvider{ServerToProvider::Ready{}};
    case 2: {
      core::ObjectReader r(v, "struct Offer", 3);
      ServerToProvider::Offer m;
      m.from = r.required<SessionId>("from");
      m.call = r.required<CallId>("call");
      m.sdp = r.required<std::string>("sdp");
      return done(r, std::move(m));
    }
    case 3: {
      core::ObjectReader r(v, "struct Candidate", 3);
      ServerToProvider::Candidate m;
      m.from = r.required<SessionId>("from");
      m.call = r.required<CallId>("call");
      // A missing key and an explicit null both give an empty optional, while an empty string
      // stays a value.
      m.candidate = r.nullable<JsonValue>("candidate");
      return done(r, std::move(m));
    }
    default: {
      core::ObjectReader r(v, "struct Error", 3);
      ServerToProvider::Error m;
      m.call = r.nullable<CallId>("call");
      // When the key is absent the block is skipped and `code` keeps its Internal default, but
      // that value does not get out: done reports the missing field. An error from read_code goes
      // through accept into the reader, so done reports it as well.
      if (const JsonValue* code = r.required_value("code")) {
        m.code = r.accept(read_code(*code));
      }
      // Only absence gives the empty default; a null message is refused as a wrong type.
      m.message = r.value_or<std::string>("message", std::string());
      return done(r, std::move(m));
    }
  }
}

// The order of the chained calls is the wire order, so moving one changes the output. The visitor
// needs an overload for each alternative, and adding one to the variant without it does not
// compile.
std::string write_message(const ProviderToServer& message) {
  struct Visitor {
    std::string operator()(const ProviderToServer::Hello& m) const {
      return ObjectWriter("hello").str("node_id", m.node_id.hex()).str("sig", m.sig.hex()).finish();
    }
    std::string operator()(const ProviderToServer::Answer& m) const {
      return ObjectWriter("answer")
          .str("to", m.to.hex())
          .str("call", m.call.hex())
          .str("sdp", m.sdp)
          .str("sig", m.sig.hex())
          .finish();
    }
    std::string operator()(const ProviderToServer::Candidate& m) const {
      return ObjectWriter("candidate")
          .str("to", m.to.hex())
          .str("call", m.call.hex())
          .json("candidate", m.candidate)
          .finish();
    }
    std::string operator()(const ProviderToServer::Error& m) const {
      return ObjectWriter("error")
          .str("to", m.to.hex())
          .str("call", m.call.hex())
          .str("code", wire_name(m.code))
          .str("message", m.message)
          .finish();
    }
  };
  return std::visit(Visitor{}, message.value);
}

std::string debug_text(const ServerToProvider& message) {
  struct Visitor {
    std::string operator()(const ServerToProvider::Challenge& m) const {
      return "Challenge { nonce: " + m.nonce.debug() + " }";
    }
    std::string operator()(const ServerToProvider::Ready&) const { return "Ready"; }
    std::string operator()(const ServerToProvider::Offer& m) const {
      return "Offer { from: " + m.from.debug() + ", call: " + m.call.debug() + ", sdp: " + quoted_debug(m.sdp) +
             " }";
    }
    // Missing and null candidates both show as None, whereas an empty string shows as Some("").
    std::string operator()(const ServerToProvider::Candidate& m) const {
      const std::string value = m.candidate ? "Some(" + compact_json(*m.candidate) + ")" : "None";
      return "Candidate { from: " + m.from.debug() + ", call: " + m.call.debug() + ", candidate: " + value + " }";
    }
    std::string operator()(const ServerToProvider::Error& m) const {
      const std::string call = m.call ? "Some(" + m.call->debug() + ")" : "None";
      return "Error { call: " + call + ", code: " + std::string(debug_name(m.code)) +
             ", message: " + quoted_debug(m.message) + " }";
    }
  };
  return std::visit(Visitor{}, message.value);
}

std::string compact_json(const JsonValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace velnar::signal
