#include "node/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::config {
namespace {

namespace fs = std::filesystem;

// The chain record alone, on line 1; a test member goes on line 2.
constexpr std::string_view kChainLine =
    R"({"chain": {"rpc_url": "http://127.0.0.1:8545", "chain_id": 31337, )"
    R"("market": "0x5FbDB2315678afecb367f032d93F642f64180aa3", "zodi": "0xE7F1725E7734CE288F8367E1BB143E90BB3F0512"})";

std::string with_member(std::string_view member) {
  return std::string(kChainLine) + ",\n" + std::string(member) + "\n}";
}

// Turns success into the text "<ok>", which matches no expected error, so one string comparison
// covers both outcomes and a failing test shows what was read instead.
std::string read_error(std::string_view text) {
  auto r = config_from_json_text(text);
  return r ? "<ok>" : r.error().display();
}

// An address whose bytes are all equal, so its written form is one pair of digits repeated. A fill
// of 0 would give the all-zero address, which validate reports as missing.
core::Address address_of(std::uint8_t fill) {
  core::Address a{};
  a.fill(fill);
  return a;
}

// A configuration that passes validate.
Config good_config() {
  Config c;
  c.chain.rpc_url = "http://127.0.0.1:8545";
  c.chain.chain_id = 31337;
  c.chain.market = address_of(0xAB);
  c.chain.zodi = address_of(0x01);
  return c;
}

// Gives each test its own folder. SetUp runs before the test body and TearDown after it, even when
// an assertion in the body has failed.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velnar-config-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer. On failure the fatal assertion leaves SetUp before root_ is set, and the test body
    // is not run.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown. Symbolic links
    // are removed as links; their targets are not followed.
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, std::string_view bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the next step reads or replaces it. An existing file is truncated first.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    // Copies the raw bytes, so comparisons see exact line ends. A file that cannot be opened reads
    // as an empty string, which is why the tests check existence separately.
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST(ConfigRead, MinimalFileTakesEveryDefault) {
  // The extra member is unknown to the record and holds a number, a string and a null in a nested
  // array. It must be skipped without an error and without disturbing any default.
  auto c = config_from_json_text(with_member(R"("unknown": {"any": [1, "x", null]})"));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->chain.rpc_url, "http://127.0.0.1:8545");
  EXPECT_EQ(c->chain.chain_id, 31337u);
  EXPECT_EQ(c->chain.rwa, std::nullopt);
  EXPECT_EQ(c->chain.start_block, 0u);
  EXPECT_EQ(c->chain.poll_ms, 1000u);
  // A missing roles key gives no role at all. An empty roles object gives renter true instead, as
  // the first case of the next test shows, so the two defaults must stay separate.
  EXPECT_EQ(c->roles, (Roles{.renter = false, .provider = false}));
  EXPECT_EQ(c->provider, std::nullopt);
  EXPECT_EQ(c->network.relays_url, std::nullopt);
  EXPECT_EQ(c->network.iroh_port, 0);
  EXPECT_EQ(c->prover.mode, ProverMode::Mock);
  EXPECT_EQ(c->prover.binary, "velnar-prover");
  EXPECT_EQ(c->prover.wsl_distro, "Ubuntu-24.04");
  EXPECT_TRUE(c->prover.prefix.empty());
  EXPECT_EQ(c->control_port, 0);
  EXPECT_EQ(c->web_url, "http://localhost:5173");
  EXPECT_TRUE(c->data_dir.empty());
  // Mixed-case digits are read.
  EXPECT_EQ(c->chain.zodi[0], 0xE7);
  // Two digits make one byte: the market text begins 0x5FbD, so byte 0 is 0x5F and byte 1 is 0xBD.
  EXPECT_EQ(c->chain.market[1], 0xBD);
}

// Covers the shapes the reader accepts besides the plain one: partial objects, arrays in field
// order, null for an absent provider or relay address, and a mode written as an object with a null
// value.
TEST(ConfigRead, NestedDefaultsAndAcceptedForms) {
  struct Case {
    std::string_view member;
    // A plain function pointer is enough because the lambdas below capture nothing; each one looks
    // only at the fields its member affects.
    void (*check)(const Config&);
  };
  const Case cases[] = {
      {R"("roles": {})", [](const Config& c) { EXPECT_EQ(c.roles, (Roles{.renter = true, .provider = false})); }},
      {R"("roles": {"provider": true, "x": 1})",
       [](const Config& c) { EXPECT_EQ(c.roles, (Roles{.renter = true, .provider = true})); }},
      {R"("roles": [false])", [](const Config& c) { EXPECT_EQ(c.roles, (Roles{.renter = false, .provider = false})); }},
      {R"("provider": null)", [](const Config& c) { EXPECT_EQ(c.provider, std::nullopt); }},
      {R"("provider": {"capacity_bytes": 5, "storage_dir": "/srv/velnar"})",
       [](const Config& c) {
         // ASSERT_TRUE returns from this lambda only, not from the test, and it keeps the next two
         // lines from dereferencing an empty optional.
         ASSERT_TRUE(c.provider);
         EXPECT_EQ(c.provider->storage_dir, fs::path("/srv/velnar"));
         EXPECT_EQ(c.provider->capacity_bytes, 5u);
       }},
      {R"("provider": ["/s", 9])", [](const Config& c) { EXPECT_EQ(c.provider->capacity_bytes, 9u); }},
      {R"("prover": {"mode": "native"})", [](const Config& c) { EXPECT_EQ(c.prover.mode, ProverMode::Native); }},
      {R"("prover": {"mode": {"native": null}})",
       [](const Config& c) { EXPECT_EQ(c.prover.mode, ProverMode::Native); }},
      {R"("prover": {"mode": "wsl", "prefix": ["nice", "-n", "5"]})",
       [](const Config& c) {
         EXPECT_EQ(c.prover.mode, ProverMode::Wsl);
         EXPECT_EQ(c.prover.binary, "velnar-prover");
         EXPECT_EQ(c.prover.wsl_distro, "Ubuntu-24.04");
         EXPECT_EQ(c.prover.prefix, (std::vector<std::string>{"nice", "-n", "5"}));
       }},
      {R"("network": {"relays_url": null, "iroh_port": 65535})",
       [](const Config& c) {
         EXPECT_EQ(c.network.relays_url, std::nullopt);
         EXPECT_EQ(c.network.iroh_port, 65535);
       }},
      {R"("network": {})", [](const Config& c) { EXPECT_EQ(c.network, NetworkConfig{}); }},
      {R"("control_port": 65535, "web_url": "https://velnar.example")",
       [](const Config& c) {
         EXPECT_EQ(c.control_port, 65535);
         EXPECT_EQ(c.web_url, "https://velnar.example");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member));
    auto r = config_from_json_text(with_member(c.member));
    // A fatal assertion here ends the whole test, so the cases after a failing one are not run;
    // the trace above names the member that stopped it.
    ASSERT_TRUE(r) << r.error().display();
    c.check(*r);
  }
}

TEST(ConfigRead, ChainFieldsAndArrayForm) {
  // The seven values fill rpc_url, chain_id, market, zodi, rwa, start_block and poll_ms by
  // position. The three addresses also show that the prefix may be 0x, 0X or left out.
  auto c = config_from_json_text(
      R"({"chain": ["u", 7, "0X0000000000000000000000000000000000000001", )"
      R"("0000000000000000000000000000000000000002", "0xffffffffffffffffffffffffffffffffffffffff", 12, 0]})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->chain.chain_id, 7u);
  EXPECT_EQ(c->chain.market[19], 1);
  EXPECT_EQ(c->chain.zodi[19], 2);
  ASSERT_TRUE(c->chain.rwa);
  EXPECT_EQ((*c->chain.rwa)[0], 0xFF);
  EXPECT_EQ(c->chain.start_block, 12u);
  // An explicit 0 is kept and not replaced by the default of 1000.
  EXPECT_EQ(c->chain.poll_ms, 0u);

  // The whole configuration as an array, missing values at the end defaulted.
  auto a = config_from_json_text(R"([["u", 1, "0x1111111111111111111111111111111111111111",
                                      "0x2222222222222222222222222222222222222222"], [true, true]])");
  // The inner array stops after zodi and the outer one after roles. That is accepted because every
  // later field has a default; an array ending before a required field is an invalid length
  // instead.
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->roles, (Roles{.renter = true, .provider = true}));
  EXPECT_EQ(a->chain.poll_ms, 1000u);
  EXPECT_EQ(a->web_url, "http://localhost:5173");
}

// Fixes both the wording and the position of errors. For a wrong scalar the column is that of its
// last character: in "control_port": 65536 the number fills columns 17 to 21, so 21 is reported. A
// missing field is reported at the closing brace, and a duplicate at the end of the second key.
TEST(ConfigRead, ErrorsOfMembers) {
  struct Case {
    std::string_view member;  // on line 2
    std::string_view error;
  };
  const Case cases[] = {
      // Out-of-range and signed or fractional numbers.
      {R"("control_port": 65536)", "invalid value: integer `65536`, expected u16 at line 2 column 21"},
      {R"("network": {"iroh_port": 70000})", "invalid value: integer `70000`, expected u16 at line 2 column 30"},
      {R"("control_port": -1)", "invalid value: integer `-1`, expected u16 at line 2 column 18"},
      {R"("control_port": 1.0)", "invalid type: floating point `1.0`, expected u16 at line 2 column 19"},
      // Unknown enum values.
      {R"("prover": {"mode": "Native"})",
       "unknown variant `Native`, expected one of `native`, `wsl`, `mock` at line 2 column 27"},
      {R"("prover": {"mode": "gpu"})", "unknown variant `gpu`, expected one of `native`, `wsl`, `mock` at line 2 column 24"},
      {R"("prover": {"mode": {"wsl": 1}})", "invalid type: integer `1`, expected unit variant at line 2 column 28"},
      {R"("prover": {"mode": 1})", "invalid type: integer `1`, expected enum ProverMode at line 2 column 20"},
      // Wrong JSON types.
      {R"("control_port": null)", "invalid type: null, expected u16 at line 2 column 20"},
      {R"("control_port": "80")", "invalid type: string \"80\", expected u16 at line 2 column 20"},
      {R"("roles": 5)", "invalid type: integer `5`, expected struct Roles at line 2 column 10"},
      {R"("roles": null)", "invalid type: null, expected struct Roles at line 2 column 13"},
      {R"("roles": {"renter": "yes"})", "invalid type: string \"yes\", expected a boolean at line 2 column 25"},
      {R"("provider": 7)", "invalid type: integer `7`, expected struct ProviderConfig at line 2 column 13"},
      {R"("network": "x")", "invalid type: string \"x\", expected struct NetworkConfig at line 2 column 14"},
      {R"("network": {"relays_url": 1})", "invalid type: integer `1`, expected a string at line 2 column 27"},
      {R"("prover": true)", "invalid type: boolean `true`, expected struct ProverConfig at line 2 column 14"},
      {R"("prover": {"prefix": "x"})", "invalid type: string \"x\", expected a sequence at line 2 column 24"},
      {R"("prover": {"prefix": [1]})", "invalid type: integer `1`, expected a string at line 2 column 23"},
      {R"("web_url": 1)", "invalid type: integer `1`, expected a string at line 2 column 12"},
      // Missing fields and short or long arrays.
      {R"("provider": {})", "missing field `storage_dir` at line 2 column 14"},
      {R"("provider": {"storage_dir": "/s"})", "missing field `capacity_bytes` at line 2 column 33"},
      {R"("provider": ["/s"])", "invalid length 1, expected struct ProviderConfig with 2 elements at line 2 column 18"},
      {R"("roles": [true, false, true])", "invalid length 3, expected struct Roles with 2 elements at line 2 column 24"},
      // Duplicate keys, at any level.
      {R"("web_url": "a", "web_url": "b")", "duplicate field `web_url` at line 2 column 25"},
      {R"("roles": {"renter": true, "renter": false})", "duplicate field `renter` at line 2 column 34"},
      {R"("unknown": {"k": 1, "k": 2})", "duplicate field `k` at line 2 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member));
    EXPECT_EQ(read_error(with_member(c.member)), c.error);
  }
}

// Covers failures of the record as a whole and of the JSON syntax. The chain_id
// 18446744073709551616 is 2 to the power 64, one more than a u64 can hold. With two chain keys the
// duplicate is reported even though the first value, 1, already has the wrong type. The 7 elements
// expected of Config leave out data_dir.
TEST(ConfigRead, ErrorsOfTheWholeText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"{}", "missing field `chain` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Config with 7 elements at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"chain\": {\"rpc_url\": \"u\",\n \"chain_id\": 1}}", "missing field `market` at line 2 column 15"},
      {"{\"chain\": [\"u\", 1, \"0x1111111111111111111111111111111111111111\"]}",
       "invalid length 3, expected struct ChainConfig with 7 elements at line 1 column 64"},
      {"{\"chain\": {\"chain_id\": \"1\"}}", "invalid type: string \"1\", expected u64 at line 1 column 26"},
      {"{\"chain\": {\"market\": \"0x12\"}}",
       "invalid value: string \"0x12\", expected a 20-byte address as 40 hexadecimal digits at line 1 column 27"},
      {"{\"chain\": {\"market\": \"0xg111111111111111111111111111111111111111\"}}",
       "invalid value: string \"0xg111111111111111111111111111111111111111\", expected a 20-byte address as 40 "
       "hexadecimal digits at line 1 column 65"},
      {"{\"chain\": {\"chain_id\": 18446744073709551616}}",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 43"},
      {"{\"chain\": 1, \"chain\": 2}", "duplicate field `chain` at line 1 column 20"},
      {"{\"chain\": {\"poll_ms\": 1e3}}", "invalid type: floating point `1e3`, expected u64 at line 1 column 25"},
      {"{\"chain\": {\"rpc_url\": \"u\"", "EOF while parsing an object at line 1 column 25"},
      {"{\"chain\": {\"rpc_url\": \"u\",}}", "trailing comma at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(read_error(c.text), c.error);
  }
  // Only white space may follow the value.
  EXPECT_EQ(read_error(with_member(R"("control_port": 1)") + " \n\t "), "<ok>");
  EXPECT_EQ(read_error(with_member(R"("control_port": 1)") + "\n x"), "trailing characters at line 4 column 2");
  EXPECT_EQ(read_error(with_member(R"("control_port": 1)") + "{}"), "trailing characters at line 3 column 2");
}

TEST(ConfigRead, FromParsedValue) {
  auto j = nlohmann::json::parse(with_member(R"("prover": {"mode": {"wsl": null}}, "control_port": 8080)"));
  auto c = config_from_json_value(j);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->prover.mode, ProverMode::Wsl);
  EXPECT_EQ(c->control_port, 8080);
  // The object form of the mode read from a parsed value must equal the string form read from
  // text, so both entry points have to agree on every field.
  EXPECT_EQ(c, config_from_json_text(with_member(R"("prover": {"mode": "wsl"}, "control_port": 8080)")));

  auto bad = config_from_json_value(nlohmann::json::parse(with_member(R"("control_port": 65536)")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid value: integer `65536`, expected u16");

  // Writing uses only the string form, although reading also accepts an object with a null value.
  EXPECT_EQ(to_json_value(ProverMode::Native), nlohmann::json("native"));
  EXPECT_EQ(to_json_value(ProverMode::Wsl), nlohmann::json("wsl"));
  EXPECT_EQ(to_json_value(ProverMode::Mock), nlohmann::json("mock"));
}

// The checks run in this order: RPC URL, contract addresses, hosting without provider settings,
// capacity, relay URL. The RPC URL only has to be non-blank, where blank includes Unicode spaces
// such as U+00A0 and U+3000, so "not a url" passes. A capacity of 0 is refused even when hosting
// is off.
TEST(ConfigValidate, ChecksInOrder) {
  struct Case {
    std::string_view name;
    void (*edit)(Config&);
    std::string_view error;  // empty: passes
  };
  const Case cases[] = {
      {"good", [](Config&) {}, ""},
      {"blank rpc url", [](Config& c) { c.chain.rpc_url = " \t\n "; }, "The chain RPC URL (chain.rpc_url) is empty."},
      {"unicode blank rpc url", [](Config& c) { c.chain.rpc_url = "\xC2\xA0\xE3\x80\x80"; },
       "The chain RPC URL (chain.rpc_url) is empty."},
      {"rpc url not a url", [](Config& c) { c.chain.rpc_url = "not a url"; }, ""},
      {"zero market", [](Config& c) { c.chain.market = {}; }, "The contract addresses are missing."},
      {"zero zodi", [](Config& c) { c.chain.zodi = {}; }, "The contract addresses are missing."},
      {"hosting without provider", [](Config& c) { c.roles.provider = true; },
       "Hosting is enabled but the provider settings are missing."},
      {"zero capacity", [](Config& c) { c.provider = ProviderConfig{"/s", 0}; },
       "The provider capacity (provider.capacity_bytes) must be greater than 0."},
      {"hosting with provider", [](Config& c) {
         c.roles.provider = true;
         c.provider = ProviderConfig{"/s", 1};
       }, ""},
      {"ftp relays", [](Config& c) { c.network.relays_url = "ftp://relays.example/r.json"; },
       "The relay list URL (network.relays_url) must be an http(s) URL, not \"ftp://relays.example/r.json\"."},
      {"no host", [](Config& c) { c.network.relays_url = "https://"; },
       "The relay list URL (network.relays_url) must be an http(s) URL, not \"https://\"."},
      {"file name", [](Config& c) { c.network.relays_url = "relays.json"; },
       "The relay list URL (network.relays_url) must be an http(s) URL, not \"relays.json\"."},
      {"upper-case scheme", [](Config& c) { c.network.relays_url = "HTTPS://relays.example/r.json"; }, ""},
      {"poll 0", [](Config& c) { c.chain.poll_ms = 0; }, ""},
      // Only the first failure is reported.
      {"several", [](Config& c) {
         c.chain.rpc_url = "";
         c.chain.market = {};
         c.provider = ProviderConfig{"/s", 0};
       }, "The chain RPC URL (chain.rpc_url) is empty."},
      {"capacity before relays", [](Config& c) {
         c.provider = ProviderConfig{"/s", 0};
         c.network.relays_url = "x";
       }, "The provider capacity (provider.capacity_bytes) must be greater than 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A fresh configuration for each case, so the edits of one do not carry over into the next.
    Config config = good_config();
    c.edit(config);
    auto r = config.validate();
    if (c.error.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_ERR(r, AppError::Kind::Config);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(IsHttpUrl, FollowsTheUrlRules) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case cases[] = {
      {"http://relays.example/relays.json", true},
      {"https://relays.example", true},
      {"HTTP://RELAYS.EXAMPLE", true},
      {"hTTps://a", true},
      {"  https://a.example/x  ", true},
      {"https://user:pw@a.example:8443/x?y#z", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080/x", true},
      {"http://[2001:db8::1.2.3.4]/", true},
      {"http:relays.example", true},      // special scheme, slashes optional
      {"http:\\\\relays.example", true},  // backslashes act as slashes
      {"http://0x7f.1", true},
      {"http://ex%41mple.com", true},
      {"http://h\xC3\xA9llo.example", true},
      {"ftp://relays.example", false},
      {"ws://relays.example", false},
      {"https://", false},
      {"https:///", false},
      {"http://:80", false},
      {"http://user@", false},
      {"http://a:b@/", false},
      {"relays.json", false},
      {"/relays.json", false},
      {"", false},
      {"1http://a", false},
      {"http://a b", false},
      {"http://a%20b", false},
      {"http://a<b", false},
      {"http://a:99999", false},
      {"http://a:8x", false},
      {"http://1.2.3.256", false},
      {"http://1.2.3.4.5", false},
      {"http://999999999999", false},
      {"http://[::1", false},
      {"http://[1:2:3]", false},
      {"http://[::1::2]", false},
      {"http://ex%zz.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(is_http_url(c.url), c.ok);
  }
}

TEST(ConfigWrite, PrettyTextIsExact) {
  Config c = good_config();
  c.roles.renter = true;
  c.provider = ProviderConfig{"/srv/velnar", 1024};
  c.network.relays_url = "https://relays.example/r.json";
  c.prover.prefix = {"nice", "-n"};
  c.chain.rwa = address_of(0xCD);
  // Set so that the exact comparison would fail if the data folder ever reached the file.
  c.data_dir = "/not/written";
  // Key order is part of the format. relays_url comes before iroh_port although iroh_port belongs
  // to the base type, addresses are written in lower case with 0x, and no line break follows the
  // last brace.
  const std::string expected =
      "{\n"
      "  \"chain\": {\n"
      "    \"rpc_url\": \"http://127.0.0.1:8545\",\n"
      "    \"chain_id\": 31337,\n"
      "    \"market\": \"0xabababababababababababababababababababab\",\n"
      "    \"zodi\": \"0x0101010101010101010101010101010101010101\",\n"
      "    \"rwa\": \"0xcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd\",\n"
      "    \"start_block\": 0,\n"
      "    \"poll_ms\": 1000\n"
      "  },\n"
      "  \"roles\": {\n"
      "    \"renter\": true,\n"
      "    \"provider\": false\n"
      "  },\n"
      "  \"provider\": {\n"
      "    \"storage_dir\": \"/srv/velnar\",\n"
      "    \"capacity_bytes\": 1024\n"
      "  },\n"
      "  \"network\": {\n"
      "    \"relays_url\": \"https://relays.example/r.json\",\n"
      "    \"iroh_port\": 0\n"
      "  },\n"
      "  \"prover\": {\n"
      "    \"mode\": \"mock\",\n"
      "    \"binary\": \"velnar-prover\",\n"
      "    \"wsl_distro\": \"Ubuntu-24.04\",\n"
      "    \"prefix\": [\n"
      "      \"nice\",\n"
      "      \"-n\"\n"
      "    ]\n"
      "  },\n"
      "  \"control_port\": 0,\n"
      "  \"web_url\": \"http://localhost:5173\"\n"
      "}";
  auto text = to_pretty_json(c);
  ASSERT_OK(text);
  EXPECT_EQ(*text, expected);

  Config bare = good_config();
  auto bare_text = to_pretty_json(bare);
  ASSERT_OK(bare_text);
  // Absent optional values are written as null rather than left out, so the saved file shows every
  // key. An empty prefix stays on one line as [].
  EXPECT_NE(bare_text->find("\"rwa\": null,"), std::string::npos);
  EXPECT_NE(bare_text->find("\"provider\": null,"), std::string::npos);
  EXPECT_NE(bare_text->find("\"relays_url\": null,"), std::string::npos);
  EXPECT_NE(bare_text->find("\"prefix\": []\n"), std::string::npos);
}

TEST(ConfigWrite, RefusesTextsThatAreNotUtf8) {
  Config c = good_config();
  // The byte 0xFF cannot occur in UTF-8. A path has its own message, different from the one for
  // other texts.
  c.provider = ProviderConfig{fs::path(std::string("/srv/\xFF")), 1};
  auto r = to_pretty_json(c);
  EXPECT_ERR(r, AppError::Kind::Config);
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
  Config d = good_config();
  // 0xC3 opens a two-byte sequence, but the text ends before the second byte.
  d.web_url = "http://\xC3";
  EXPECT_ERR(to_pretty_json(d), AppError::Kind::Config);
}

using ConfigFile = TempDir;

TEST_F(ConfigFile, SaveThenLoadRoundTripsByteForByte) {
  Config c = good_config();
  c.roles = {.renter = true, .provider = true};
  // The space, quotes and accented letter make the path pass through JSON escaping and UTF-8 in
  // both directions. The capacity is 1073741824; it must be above 0 and the provider must be
  // present, because hosting is on and load validates what it reads.
  c.provider = ProviderConfig{root_ / "shards \"quoted\" \xC3\xA9", 1u << 30};
  c.network.relays_url = "https://relays.example/r.json";
  c.network.iroh_port = 4433;
  c.prover = {.mode = ProverMode::Native, .binary = "/opt/p", .wsl_distro = "Debian", .prefix = {"nice"}};
  c.control_port = 7000;
  c.web_url = "https://velnar.example";
  c.chain.rwa = address_of(0x0F);
  c.chain.start_block = 123456789;
  c.data_dir = root_ / "a" / "b";  // does not exist yet: made with its parents

  ASSERT_OK(c.save());
  const fs::path file = c.data_dir / "config.json";
  const std::string first = slurp(file);
  EXPECT_EQ(first, *to_pretty_json(c));
  EXPECT_FALSE(fs::exists(c.data_dir / "config.json.tmp"));

  auto loaded = Config::load(c.data_dir);
  ASSERT_OK(loaded);
  // The comparison includes data_dir, which is not in the file; it matches because load sets it
  // from its argument.
  EXPECT_EQ(*loaded, c);
  ASSERT_OK(loaded->save());
  // Saving what was loaded must give the same bytes, so repeated loads and saves do not make the
  // file drift.
  EXPECT_EQ(slurp(file), first);
  EXPECT_EQ(loaded->db_path(), c.data_dir / "node.db");
  EXPECT_FALSE(fs::exists(loaded->db_path()));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folders it made are owner-only; the existing root keeps its mode.
  for (const fs::path& dir : {root_ / "a", root_ / "a" / "b"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(ConfigFile, SaveReplacesTheOldFileInOneStep) {
  Config c = good_config();
  c.data_dir = root_;
  write(root_ / "config.json", "old contents");
  // A second name for the old file: writing in place would change it too.
  fs::create_hard_link(root_ / "config.json", root_ / "old.json");
  // A stale temporary file from an interrupted save, with a loose mode.
  write(root_ / "config.json.tmp", "stale stale stale stale stale stale stale stale stale stale");
  fs::permissions(root_ / "config.json.tmp", fs::perms::all);

  ASSERT_OK(c.save());
  // The rename points config.json at a new file, so the second name still reaches the old
  // contents. The link count of 1 below confirms that the two names no longer share a file.
  EXPECT_EQ(slurp(root_ / "old.json"), "old contents");
  EXPECT_EQ(slurp(root_ / "config.json"), *to_pretty_json(c));
  EXPECT_FALSE(fs::exists(root_ / "config.json.tmp"));
  EXPECT_EQ(fs::hard_link_count(root_ / "config.json"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "config.json").c_str(), &st), 0);
  // The stale temporary file was open to everyone; its mode must not survive into the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each step blocks the save at a different stage, in its own folder. The steps share one
// configuration, so the path that cannot be written as JSON comes last: once it is set, no later
// save could get as far as the disk.
TEST_F(ConfigFile, SaveFailuresAreIoAndKeepTheOldFile) {
  Config c = good_config();

  // The data folder cannot be made: a file stands in its way.
  write(root_ / "plain", "x");
  c.data_dir = root_ / "plain" / "sub";
  // A folder cannot be made below a regular file, so the save fails before config.json.tmp is
  // opened.
  EXPECT_ERR(c.save(), AppError::Kind::Io);

  // The temporary file cannot be written.
  c.data_dir = root_ / "d1";
  // A directory already holds the temporary name, so it cannot be opened as a file for writing.
  fs::create_directories(c.data_dir / "config.json.tmp");
  write(c.data_dir / "config.json", "old");
  EXPECT_ERR(c.save(), AppError::Kind::Io);
  EXPECT_EQ(slurp(c.data_dir / "config.json"), "old");

  // A link at the temporary name is not followed.
  c.data_dir = root_ / "d2";
  fs::create_directories(c.data_dir);
  write(root_ / "victim", "victim");
  fs::create_symlink(root_ / "victim", c.data_dir / "config.json.tmp");
  EXPECT_ERR(c.save(), AppError::Kind::Io);
  EXPECT_EQ(slurp(root_ / "victim"), "victim");

  // The rename fails: the temporary file stays behind.
  c.data_dir = root_ / "d3";
  // Here config.json is itself a non-empty directory, and a regular file cannot be renamed over a
  // directory. The temporary file has been written by then.
  fs::create_directories(c.data_dir / "config.json" / "inside");
  EXPECT_ERR(c.save(), AppError::Kind::Io);
  EXPECT_TRUE(fs::is_regular_file(c.data_dir / "config.json.tmp"));
  EXPECT_TRUE(fs::is_directory(c.data_dir / "config.json" / "inside"));

  // The writer fails before anything is written.
  c.data_dir = root_ / "d4";
  c.provider = ProviderConfig{fs::path(std::string("\xFF")), 1};
  EXPECT_ERR(c.save(), AppError::Kind::Config);
  EXPECT_FALSE(fs::exists(c.data_dir / "config.json.tmp"));
  EXPECT_FALSE(fs::exists(c.data_dir / "config.json"));
}

// Reading and decoding failures name the path, reader errors follow "config.json is invalid:", and
// validation sentences stand unchanged. Bytes that are not UTF-8 count as a reading failure, so
// they get no line or column.
TEST_F(ConfigFile, LoadErrors) {
  struct Case {
    std::string_view name;
    // Owned strings, because several cases are built from with_member's temporary result and a
    // view of it would dangle. No value means no file, which differs from an empty file.
    std::optional<std::string> contents;  // none: no file
    std::string error;                    // "{path}" stands for the file's path
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "Cannot read {path}: No such file or directory (os error 2)."},
      {"not utf-8", std::string("{\"chain\": \"\xFF\"}"), "Cannot read {path}: stream did not contain valid UTF-8."},
      {"empty", std::string(""), "config.json is invalid: EOF while parsing a value at line 1 column 0."},
      {"trailing", with_member(R"("control_port": 1)") + " x",
       "config.json is invalid: trailing characters at line 3 column 3."},
      {"duplicate", with_member(R"("roles": {}, "roles": {})"),
       "config.json is invalid: duplicate field `roles` at line 2 column 20."},
      {"missing", std::string("{\n}"), "config.json is invalid: missing field `chain` at line 2 column 1."},
      {"bad port", with_member(R"("control_port": 65536)"),
       "config.json is invalid: invalid value: integer `65536`, expected u16 at line 2 column 21."},
      {"validation", with_member(R"("roles": {"provider": true})"),
       "Hosting is enabled but the provider settings are missing."},
      {"zero address",
       std::string(R"({"chain": {"rpc_url": "u", "chain_id": 1, "market": "0x0000000000000000000000000000000000000000", )"
                   R"("zodi": "0x2222222222222222222222222222222222222222"}})"),
       "The contract addresses are missing."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // One numbered folder for each case, so the case without a file cannot find one left by
    // another.
    fs::path dir = root_ / std::to_string(n++);
    fs::create_directories(dir);
    if (c.contents) {
      write(dir / "config.json", *c.contents);
    }
    auto r = Config::load(dir);
    EXPECT_ERR(r, AppError::Kind::Config);
    std::string expected = c.error;
    if (auto at = expected.find("{path}"); at != std::string::npos) {
      // The 6 is the length of "{path}". The real path is known only once the temporary folder
      // exists, so it is put in here.
      expected.replace(at, 6, (dir / "config.json").string());
    }
    EXPECT_EQ(r.error().text(), expected);
  }
}

TEST_F(ConfigFile, LoadSetsTheDataFolder) {
  write(root_ / "config.json", with_member(R"("provider": {"storage_dir": "/s", "capacity_bytes": 1})"));
  auto r = Config::load(root_);
  ASSERT_OK(r);
  EXPECT_EQ(r->data_dir, root_);
  EXPECT_EQ(r->db_path(), root_ / "node.db");
  Config copy = *r;
  copy.provider->capacity_bytes = 2;
  // The provider is held by value inside the optional, so changing the copy leaves the loaded
  // configuration as it was.
  EXPECT_EQ(r->provider->capacity_bytes, 1u);
}

}  // namespace
}  // namespace velnar::node::config
