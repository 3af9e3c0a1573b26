/*
 * Reads, checks and writes the node's settings, kept as JSON in the data folder. Loading runs from
 * the file's text through the json_read overloads, one for each section, to validate, which holds
 * the rules on the values and between sections. Saving runs the other way: the *_value functions
 * build ordered JSON, which goes to a temporary file that then replaces the old one. The data
 * folder is not part of the JSON, so load fills it in from its argument. Save does not call
 * validate.
 */
#include "node/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

namespace velnar::node::config {

namespace {

constexpr std::string_view kFileName = "config.json";
// Lies in the same folder as the real file, so the rename in save stays within one file system and
// can replace the target in one step.
constexpr std::string_view kTempName = "config.json.tmp";
// The file may carry an RPC URL with an access key in it: owner-only.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The order must follow the values of ProverMode: prover_mode_name uses the enum as an index here,
// and the reader casts the index back to the enum.
constexpr std::array<std::string_view, 3> kProverModes{"native", "wsl", "mock"};

using core::JsonResult;
using core::JsonTag;
using core::JsonValue;
using core::ObjectReader;

// ---- Addresses ----

// A 20-byte address read as 40 hex digits of either case, "0x"/"0X" optional.
struct AddressText {
  // A type of its own gives this address format its own json_read overload, so the readers below
  // can ask for it by type.
  core::Address bytes{};
};

// Gives 0 to 15, or -1 for any other character, so the caller needs only a sign test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

JsonResult<AddressText> json_read(const JsonValue& v, JsonTag<AddressText>) {
  if (!v.is_string()) {
    return tl::unexpected(core::invalid_type(v, "a 20-byte address"));
  }
  std::string_view s = v.text();
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
  }
  AddressText out;
  // The length is tested first because the loop reads s[2 * i + 1] up to index 39. A wrong length
  // leaves ok false, and the loop never runs.
  bool ok = s.size() == 40;
  for (std::size_t i = 0; ok && i < 20; ++i) {
    int hi = hex_digit(s[2 * i]);
    int lo = hex_digit(s[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // The text "a7" gives 10 * 16 + 7 = 167. With a bad digit the byte is meaningless, but ok is
    // already false and the result is dropped.
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) {
    return tl::unexpected(core::invalid_value(v, v.unexpected(), "a 20-byte address as 40 hexadecimal digits"));
  }
  return out;
}

// Writes lower case whatever case was read, so an address can change its spelling, but not its
// value, between load and save.
std::string address_text(const core::Address& a) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (std::uint8_t b : a) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// An address of zeros counts as not set, which is how validate finds missing contracts.
bool is_zero(const core::Address& a) {
  for (std::uint8_t b : a) {
    if (b != 0) {
      return false;
    }
  }
  return true;
}

// ---- Texts ----

bool valid_utf8(std::string_view s) {
  // Decodes one character at a time: n is the number of bytes that follow the lead byte and cp the
  // code point built so far. For C3 A9, n is 1 and cp goes from 3 to 3 * 64 + 0x29 = 0xE9.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // The range starts at C2 because C0 and C1 could only begin over-long forms of ASCII. In the
    // same way F4 is the last lead byte that can stay within 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The bounds test comes first, so a text cut off in the middle of a character is refused
      // without reading past its end.
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Refuses what the byte patterns alone let through: E0 80 80 decodes to 0, which is too small
    // for three bytes, and ED A0 80 decodes to 0xD800, a surrogate.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Length of a Unicode white-space character (UTF-8) at the start of s, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    return 1;
  }
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // No entry is the beginning of another, so the order of the table does not matter.
  for (auto w : kWide) {
    if (s.starts_with(w)) {
      return w.size();
    }
  }
  return 0;
}

// Empty text counts as blank too. Each round removes at least one byte, so the loop ends.
bool is_blank(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = leading_space(s);
    if (n == 0) {
      return false;
    }
    s.remove_prefix(n);
  }
  return true;
}

// ---- Writer ----

using Ordered = nlohmann::ordered_json;

// The JSON library throws when it dumps invalid UTF-8. Testing the text here turns that into an
// ordinary config error.
Result<Ordered> text_value(std::string_view s) {
  if (!valid_utf8(s)) {
    return AppError::config("string contains invalid UTF-8 characters");
  }
  return Ordered(std::string(s));
}

Result<Ordered> chain_value(const ChainConfig& c) {
  Ordered o = Ordered::object();
  // A failed text ends the function with its error. Since the object keeps insertion order, the
  // order of these lines is the order of the keys in the file.
  VELNAR_TRY_ASSIGN(o["rpc_url"], text_value(c.rpc_url));
  o["chain_id"] = c.chain_id;
  o["market"] = address_text(c.market);
  o["zodi"] = address_text(c.zodi);
  // An absent address is written as null and not left out, so the key stays visible in the file.
  // The reader takes null as absent.
  o["rwa"] = c.rwa ? Ordered(address_text(*c.rwa)) : Ordered(nullptr);
  o["start_block"] = c.start_block;
  o["poll_ms"] = c.poll_ms;
  return o;
}

Ordered roles_value(const Roles& r) {
  Ordered o = Ordered::object();
  o["renter"] = r.renter;
  o["provider"] = r.provider;
  return o;
}

Result<Ordered> provider_value(const ProviderConfig& p) {
  // The path's own bytes are tested and written without conversion, so a path that is not UTF-8 is
  // an error and is not altered.
  const std::string& path = p.storage_dir.native();
  if (!valid_utf8(path)) {
    return AppError::config("path contains invalid UTF-8 characters");
  }
  Ordered o = Ordered::object();
  o["storage_dir"] = path;
  o["capacity_bytes"] = p.capacity_bytes;
  return o;
}

Result<Ordered> network_value(const NetworkConfig& n) {
  Ordered o = Ordered::object();
  if (n.relays_url) {
    VELNAR_TRY_ASSIGN(o["relays_url"], text_value(*n.relays_url));
  } else {
    o["relays_url"] = nullptr;
  }
  o["iroh_port"] = n.iroh_port;
  return o;
}

Result<Ordered> prover_value(const ProverConfig& p) {
  Ordered o = Ordered::object();
  o["mode"] = std::string(prover_mode_name(p.mode));
  VELNAR_TRY_ASSIGN(o["binary"], text_value(p.binary));
  VELNAR_TRY_ASSIGN(o["wsl_distro"], text_value(p.wsl_distro));
  Ordered prefix = Ordered::array();
  for (const std::string& word : p.prefix) {
    VELNAR_TRY_ASSIGN(auto w, text_value(word));
    prefix.push_back(std::move(w));
  }
  o["prefix"] = std::move(prefix);
  return o;
}

Result<Ordered> config_value(const Config& c) {
  Ordered o = Ordered::object();
  VELNAR_TRY_ASSIGN(o["chain"], chain_value(c.chain));
  o["roles"] = roles_value(c.roles);
  if (c.provider) {
    VELNAR_TRY_ASSIGN(o["provider"], provider_value(*c.provider));
  } else {
    o["provider"] = nullptr;
  }
  VELNAR_TRY_ASSIGN(o["network"], network_value(c.network));
  VELNAR_TRY_ASSIGN(o["prover"], prover_value(c.prover));
  o["control_port"] = c.control_port;
  VELNAR_TRY_ASSIGN(o["web_url"], text_value(c.web_url));
  return o;
}

// Every text was checked above, so dump cannot meet invalid UTF-8.
std::string pretty(const Ordered& o) { return o.dump(2, ' ', false); }

// ---- Files ----

AppError io_error(int err, const std::filesystem::path& path) {
  return AppError::io(core::IoError::from_errno(err, path.string()));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return AppError::config("Cannot read " + path.string() + ": " + core::IoError::from_errno(errno).display() + ".");
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has failed without taking any data, so it is simply repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return AppError::config("Cannot read " + path.string() + ": " + core::IoError::from_errno(err).display() + ".");
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked over the whole text and not for each block, since a character of several bytes can lie
  // across two reads.
  if (!valid_utf8(text)) {
    return AppError::config("Cannot read " + path.string() + ": stream did not contain valid UTF-8.");
  }
  return text;
}

Result<void> write_synced(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW: a link planted at the temporary name is refused, not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) {
    return io_error(errno, path);
  }
  // Takes the error by value, so close and unlink cannot change it before it is reported. Every
  // failure while the file is open goes through here and leaves no partial file behind.
  auto fail_with = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return io_error(err, path);
  };
  // A temporary file left by an older save keeps its mode through O_TRUNC.
  if (::fchmod(fd, kFileMode) != 0) {
    return fail_with(errno);
  }
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the part written is cut off the front and the
    // loop goes on with the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail_with(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content must be on disk before save renames the file. Otherwise a crash could leave the
  // real name pointing at incomplete data.
  if (::fsync(fd) != 0) {
    return fail_with(errno);
  }
  // A failed close is reported too. It does not use fail_with, which would close the descriptor a
  // second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return io_error(err, path);
  }
  return {};
}

// Creates the folder and its missing parents, owner-only (the data folder
// holds keys); folders that exist are left as they are.
Result<void> make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For a/b/c this tries a, then a/b, then a/b/c. EEXIST is passed over at every level, even
    // where the name belongs to a file, so the check after the loop decides whether the result is
    // a folder.
    if (::mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return io_error(errno, partial);
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    // When the path exists but is not a folder there is no system error to report, so ENOTDIR
    // stands in.
    return io_error(ec ? ec.value() : ENOTDIR, dir);
  }
  return {};
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return io_error(errno, dir);
  }
  int rc = ::fsync(fd);
  // Kept before close can change it, and used only when fsync failed.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return io_error(err, dir);
  }
  return {};
}

}  // namespace

// ---- Defaults and names ----

std::string default_web_url() { return "http://localhost:5173"; }
std::string default_prover_bin() { return "velnar-prover"; }
std::string default_distro() { return "Ubuntu-24.04"; }

// The mode must be one of the three known values, as the index is not checked.
std::string_view prover_mode_name(ProverMode mode) { return kProverModes[static_cast<std::size_t>(mode)]; }

nlohmann::json to_json_value(ProverMode mode) { return nlohmann::json(std::string(prover_mode_name(mode))); }

// Translates the stored settings into the prover's own type. Only the mode needs mapping, and the
// other fields are copied as they are. A new mode needs a case here as well as a name in
// kProverModes.
prover::ProverSettings prover_settings(const ProverConfig& prover) {
  prover::ProverSettings out;
  switch (prover.mode) {
    case ProverMode::Native:
      out.kind = prover::ProverKind::Native;
      break;
    case ProverMode::Wsl:
      out.kind = prover::ProverKind::Wsl;
      break;
    case ProverMode::Mock:
      out.kind = prover::ProverKind::Mock;
      break;
  }
  out.binary = prover.binary;
  out.wsl_distro = prover.wsl_distro;
  out.prefix = prover.prefix;
  return out;
}

// ---- Readers ----

JsonResult<ProverMode> json_read(const JsonValue& v, JsonTag<ProverMode>) {
  auto index = core::read_unit_variant(v, kProverModes, "enum ProverMode");
  if (!index) {
    return tl::unexpected(std::move(index).error());
  }
  return static_cast<ProverMode>(*index);
}

JsonResult<ChainConfig> json_read(const JsonValue& v, JsonTag<ChainConfig>) {
  // The 7 is the number of fields read below and must change with them, as in the other readers.
  // The reads return plain values and report nothing themselves; finish gives the error, so the
  // struct must not be used before it succeeds.
  ObjectReader r(v, "struct ChainConfig", 7, {.allow_array = true});
  ChainConfig c;
  c.rpc_url = r.required<std::string>("rpc_url");
  c.chain_id = r.required<std::uint64_t>("chain_id");
  c.market = r.required<AddressText>("market").bytes;
  c.zodi = r.required<AddressText>("zodi").bytes;
  if (auto rwa = r.nullable<AddressText>("rwa")) {
    c.rwa = rwa->bytes;
  }
  c.start_block = r.value_or<std::uint64_t>("start_block", 0);
  c.poll_ms = r.value_or<std::uint64_t>("poll_ms", 1000);
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return c;
}

JsonResult<Roles> json_read(const JsonValue& v, JsonTag<Roles>) {
  ObjectReader r(v, "struct Roles", 2, {.allow_array = true});
  Roles roles;
  // An empty roles object means a node that rents and does not host.
  roles.renter = r.value_or<bool>("renter", true);
  roles.provider = r.value_or<bool>("provider", false);
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return roles;
}

JsonResult<ProviderConfig> json_read(const JsonValue& v, JsonTag<ProviderConfig>) {
  ObjectReader r(v, "struct ProviderConfig", 2, {.allow_array = true});
  ProviderConfig p;
  p.storage_dir = r.required<std::string>("storage_dir");
  p.capacity_bytes = r.required<std::uint64_t>("capacity_bytes");
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return p;
}

JsonResult<NetworkConfig> json_read(const JsonValue& v, JsonTag<NetworkConfig>) {
  ObjectReader r(v, "struct NetworkConfig", 2, {.allow_array = true});
  NetworkConfig n;
  n.relays_url = r.nullable<std::string>("relays_url");
  n.iroh_port = r.value_or<std::uint16_t>("iroh_port", 0);
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return n;
}

JsonResult<ProverConfig> json_read(const JsonValue& v, JsonTag<ProverConfig>) {
  ObjectReader r(v, "struct ProverConfig", 4, {.allow_array = true});
  ProverConfig p;
  p.mode = r.value_or<ProverMode>("mode", ProverMode::Mock);
  p.binary = r.value_or<std::string>("binary", default_prover_bin());
  p.wsl_distro = r.value_or<std::string>("wsl_distro", default_distro());
  p.prefix = r.value_or<std::vector<std::string>>("prefix", {});
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return p;
}

JsonResult<Config> json_read(const JsonValue& v, JsonTag<Config>) {
  ObjectReader r(v, "struct Config", 7, {.allow_array = true});
  Config c;
  c.chain = r.required<ChainConfig>("chain");
  c.roles = r.value_or<Roles>("roles", Roles{});
  // Null leaves the section unset. Whether that is allowed depends on the provider role, which
  // validate checks once the whole file has been read.
  c.provider = r.nullable<ProviderConfig>("provider");
  c.network = r.value_or<NetworkConfig>("network", NetworkConfig{});
  c.prover = r.value_or<ProverConfig>("prover", ProverConfig{});
  c.control_port = r.value_or<std::uint16_t>("control_port", 0);
  c.web_url = r.value_or<std::string>("web_url", default_web_url());
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return c;
}

// Checks only the form and types of the JSON. Callers that need the rules of validate, or a data
// folder, must see to both themselves, as load does.
JsonResult<Config> config_from_json_text(std::string_view text) { return core::read_json_text<Config>(text); }

JsonResult<Config> config_from_json_value(const nlohmann::json& value) {
  // Converts to the reader's own value type first, so this entry and the text one share the same
  // field rules and defaults.
  auto converted = core::from_nlohmann(value);
  if (!converted) {
    return tl::unexpected(std::move(converted).error());
  }
  return core::read_json<Config>(*converted);
}

// ---- Writers ----

Result<std::string> to_pretty_json(const Config& config) {
  // Uses the same builder as the section writers below, so a section written alone has the same
  // content as inside the full file.
  VELNAR_TRY_ASSIGN(auto o, config_value(config));
  return pretty(o);
}
Result<std::string> to_pretty_json(const ProviderConfig& provider) {
  VELNAR_TRY_ASSIGN(auto o, provider_value(provider));
  return pretty(o);
}
Result<std::string> to_pretty_json(const ChainConfig& chain) {
  VELNAR_TRY_ASSIGN(auto o, chain_value(chain));
  return pretty(o);
}
Result<std::string> to_pretty_json(const NetworkConfig& network) {
  VELNAR_TRY_ASSIGN(auto o, network_value(network));
  return pretty(o);
}
Result<std::string> to_pretty_json(const ProverConfig& prover) {
  VELNAR_TRY_ASSIGN(auto o, prover_value(prover));
  return pretty(o);
}
std::string to_pretty_json(const Roles& roles) { return pretty(roles_value(roles)); }

// ---- Config ----

Result<Config> Config::load(const std::filesystem::path& data_dir) {
  VELNAR_TRY_ASSIGN(std::string text, read_file(data_dir / kFileName));
  auto parsed = config_from_json_text(text);
  if (!parsed) {
    return AppError::config("config.json is invalid: " + parsed.error().display() + ".");
  }
  Config config = std::move(*parsed);
  // Set after parsing, because the parsed value carries no folder. Without it, db_path and a later
  // save would point at the working folder.
  config.data_dir = data_dir;
  VELNAR_TRY(config.validate());
  return config;
}

Result<void> Config::save() const {
  // An empty data folder means the working folder, which exists.
  if (!data_dir.empty()) {
    VELNAR_TRY(make_dirs(data_dir));
  }
  // Built before the temporary file is opened, so a setting that cannot be written leaves the
  // existing files untouched.
  VELNAR_TRY_ASSIGN(std::string bytes, to_pretty_json(*this));
  const std::filesystem::path temp = data_dir / kTempName;
  const std::filesystem::path target = data_dir / kFileName;
  VELNAR_TRY(write_synced(temp, bytes));
  // Replaces the old file in one step, so another process that opens it finds either the old
  // settings or the new ones, never a mixture.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return io_error(errno, target);
  }
  // The rename is durable only once the folder's entry is on disk.
  return sync_dir(data_dir.empty() ? std::filesystem::path(".") : data_dir);
}

std::filesystem::path Config::db_path() const { return data_dir / "node.db"; }

// Stops at the first broken rule, so a config with several problems reports them one at a time.
Result<void> Config::validate() const {
  if (is_blank(chain.rpc_url)) {
    return AppError::config("The chain RPC URL (chain.rpc_url) is empty.");
  }
  if (is_zero(chain.market) || is_zero(chain.zodi)) {
    return AppError::config("The contract addresses are missing.");
  }
  if (roles.provider && !provider) {
    return AppError::config("Hosting is enabled but the provider settings are missing.");
  }
  // Applies whenever the section is present, even with hosting switched off, so a stored capacity
  // of 0 is refused in both cases.
  if (provider && provider->capacity_bytes == 0) {
    return AppError::config("The provider capacity (provider.capacity_bytes) must be greater than 0.");
  }
  if (network.relays_url && !is_http_url(*network.relays_url)) {
    return AppError::config("The relay list URL (network.relays_url) must be an http(s) URL, not \"" +
                            *network.relays_url + "\".");
  }
  return {};
}

}  // namespace velnar::node::config
