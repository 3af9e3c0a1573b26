/*
 * Pins the exact texts exchanged with the prover program, without running it: the input JSON, WSL
 * path forms, the answer reader with its error messages, the run id, the failure text and the
 * argument order. Expected values are written out as literals or built by hand, so a change of
 * format shows up here even when writer and reader still agree with each other.
 */
#include "node/shared/integrations/prover/proof_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/shared/integrations/prover/mock_prover.hpp"
#include "node/shared/integrations/prover/wsl_path.hpp"

namespace velnar::node::prover {
namespace {

core::Bytes32 filled(std::uint8_t v) {
  core::Bytes32 b{};
  b.fill(v);
  return b;
}

TEST(InputJson, IsCompactWithKeysInOrder) {
  ProveInput input;
  input.seed = filled(0xab);
  input.slots.push_back(ProveSlot{"/data/7/0.shard", filled(0x01), 3});
  // The byte 0xff is not valid UTF-8 and must come out as U+FFFD, not as an error. The leaf count
  // is the largest 64-bit value, which a signed integer or a double could not carry exactly.
  input.slots.push_back(ProveSlot{"/data/7/\xff.shard", filled(0x02), 18446744073709551615ull});
  std::string hex_ab;
  for (int i = 0; i < 32; ++i) {
    hex_ab += "ab";
  }
  std::string hex_01;
  std::string hex_02;
  for (int i = 0; i < 32; ++i) {
    hex_01 += "01";
    hex_02 += "02";
  }
  EXPECT_EQ(*input_json(input, false),
            "{\"seed\":\"0x" + hex_ab + "\",\"slots\":[{\"root\":\"0x" + hex_01 +
                "\",\"leaf_count\":3,\"shard_path\":\"/data/7/0.shard\"},{\"root\":\"0x" + hex_02 +
                "\",\"leaf_count\":18446744073709551615,\"shard_path\":\"/data/7/\xEF\xBF\xBD.shard\"}]}");

  ProveInput empty;
  empty.seed = filled(0xab);
  EXPECT_EQ(*input_json(empty, false), "{\"seed\":\"0x" + hex_ab + "\",\"slots\":[]}");
}

TEST(InputJson, UsesWslPathsInWslMode) {
  ProveInput input;
  input.slots.push_back(ProveSlot{"C:\\Data\\7\\0.shard", filled(0), 1});
  const std::string text = *input_json(input, true);
  EXPECT_NE(text.find("\"shard_path\":\"/mnt/c/Data/7/0.shard\""), std::string::npos) << text;
}

// A drive letter is recognised only with its colon: "D:" becomes /mnt/d, while a lone "C" stays as
// it is. Backslashes turn into slashes even without a drive, and paths already in Linux form are
// left alone.
TEST(WslPath, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"C:\\Data\\node\\prover\\prove-0a1b2c3d4e5f.json", "/mnt/c/Data/node/prover/prove-0a1b2c3d4e5f.json"},
      {"E:\\data\\x.shard", "/mnt/e/data/x.shard"},
      {"D:", "/mnt/d"},
      {"d:/x", "/mnt/d/x"},
      {"\\\\server\\share\\x", "//server/share/x"},
      {"prover\\prove.json", "prover/prove.json"},
      {"/home/u/prover", "/home/u/prover"},
      {"C", "C"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_wsl_path(c.in), c.out);
  }
}

TEST(ProofOutReader, AcceptsExtraKeysAndMissingOptionalOnes) {
  // The keys stand in another order than the struct's fields, and the unknown key holds nested
  // values that the reader must skip whole.
  auto full = read_proof_out(R"({"mode":"groth16","proof":"0x01","public_values":"0x02","vkey":"k","prove_ms":12,"x":[1,{}]})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full, (ProofOut{"0x01", "0x02", "k", "groth16", 12}));
  auto minimal = read_proof_out(R"({"public_values":"0x02","proof":"0x01"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (ProofOut{"0x01", "0x02", "", "", 0}));
}

TEST(ProofOutReader, RefusesWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An optional key may be absent, but if present it must fit its type: -1 for prove_ms is
  // refused, not replaced by 0. The empty text is a parse failure as well.
  const std::vector<Case> cases = {
      {R"({"proof":"0x01"})", "The prover output is invalid: missing field `public_values`"},
      {R"({"proof":"0x01","public_values":"0x02","proof":"0x03"})",
       "The prover output is invalid: duplicate field `proof`"},
      {"not json", "The prover output is invalid: "},
      {R"({"proof":1,"public_values":"0x02"})", "The prover output is invalid: invalid type: integer `1`"},
      {R"({"proof":"0x01","public_values":"0x02","prove_ms":-1})", "The prover output is invalid: invalid value"},
      {"", "The prover output is invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_proof_out(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Prover);
    EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << r.error().text();
    // The closing full stop shows that the reader's message was wrapped to its end.
    EXPECT_EQ(r.error().text().back(), '.');
  }
}

TEST(RunId, IsTheSeedsFirstSixBytes) {
  core::Bytes32 a{};
  core::Bytes32 b{};
  for (std::size_t i = 0; i < 32; ++i) {
    a[i] = static_cast<std::uint8_t>(i * 17);
    // The seeds agree in bytes 0 to 5 and differ from byte 6 on (0x66 against 0xEE), yet get the
    // same id. Two such runs in one work folder would use the same files.
    b[i] = static_cast<std::uint8_t>(i < 6 ? i * 17 : 0xEE);
  }
  EXPECT_EQ(run_id(a), "001122334455");
  EXPECT_EQ(run_id(a), run_id(b));
}

TEST(FailureText, KeepsTheLastFiveHundredCharacters) {
  // 501 characters, the first of two bytes: exactly the last 500 remain.
  const std::string tail(500, 'x');
  EXPECT_EQ(failure_text("\xC3\xA9" + tail), "Proof generation failed: " + tail);
  // Here é and 499 others make exactly 500 characters in 501 bytes, so nothing is cut; a limit
  // counted in bytes would have split the é.
  EXPECT_EQ(failure_text("\xC3\xA9" + std::string(499, 'x')), "Proof generation failed: \xC3\xA9" + std::string(499, 'x'));
  // A multi-byte character at the cut is kept whole.
  const std::string wide = "\xE2\x82\xAC";  // one character, three bytes
  // 600 characters take 1800 bytes, and the last 500 keep 1500 of them.
  std::string many;
  for (int i = 0; i < 600; ++i) {
    many += wide;
  }
  std::string expect;
  for (int i = 0; i < 500; ++i) {
    expect += wide;
  }
  EXPECT_EQ(failure_text(many), "Proof generation failed: " + expect);
  // Invalid bytes count as one character each.
  EXPECT_EQ(failure_text("\xFF\xFE"), "Proof generation failed: \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(failure_text(""), "Proof generation failed: ");
}

TEST(ProverArgs, PutsThePrefixFirst) {
  // The prefix has an option of its own, which must stay between the wrapper and the binary it
  // starts.
  EXPECT_EQ(prover_args({"nice", "-n5"}, "velnar-prover", "IN", "OUT"),
            (std::vector<std::string>{"nice", "-n5", "velnar-prover", "prove", "--input", "IN", "--output", "OUT",
                                      "--mode", "groth16"}));
}

}  // namespace
}  // namespace velnar::node::prover
