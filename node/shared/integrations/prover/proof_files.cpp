/*
 * Holds the text side of a prover run: what is written to the program, how it is called, and how
 * its answer or its complaint is read back. Nothing here opens a file or starts a process;
 * ProcessProver does that and passes strings in and out. Failures of the JSON writer and reader
 * both become Prover errors, so callers see no exception from dump() and no parser type.
 */
#include "node/shared/integrations/prover/proof_files.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/utf8.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/prover/wsl_path.hpp"

namespace velnar::node::prover {

Result<std::string> input_json(const ProveInput& input, bool wsl) {
  // Keys in the order the program's readers expect, which is not alphabetical.
  nlohmann::ordered_json slots = nlohmann::ordered_json::array();
  for (const ProveSlot& slot : input.slots) {
    nlohmann::ordered_json entry;
    entry["root"] = chain::to_hex(slot.root);
    entry["leaf_count"] = slot.leaf_count;
    entry["shard_path"] = wsl ? to_wsl_path(slot.shard_path) : path_text(slot.shard_path);
    slots.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["seed"] = chain::to_hex(input.seed);
  doc["slots"] = std::move(slots);
  std::string text;
  text.reserve(128);
  // dump() throws on a string that is not valid UTF-8, and the catch turns that into an error
  // result.
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return AppError::prover(e.what());
  }
  return text;
}

namespace {

core::JsonResult<ProofOut> read_out(const core::JsonValue& v) {
  core::ObjectReader r(v, "struct ProofOut", 5);
  ProofOut out;
  out.proof = r.required<std::string>("proof");
  out.public_values = r.required<std::string>("public_values");
  out.vkey = r.value_or<std::string>("vkey", "");
  out.mode = r.value_or<std::string>("mode", "");
  out.prove_ms = r.value_or<std::uint64_t>("prove_ms", 0);
  // A missing or mistyped key is not reported at the read itself but surfaces here, so `out` must
  // not be used before this check.
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return out;
}

}  // namespace

Result<ProofOut> read_proof_out(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) {
    return AppError::prover("The prover output is invalid: " + parsed.error().display() + ".");
  }
  auto out = read_out(*parsed);
  if (!out) {
    return AppError::prover("The prover output is invalid: " + out.error().display() + ".");
  }
  return std::move(*out);
}

std::string run_id(const core::Bytes32& seed) {
  // Six bytes become "0x" and 12 digits, and substr(2) drops the "0x": bytes 00 11 22 33 44 55
  // give 001122334455.
  return chain::to_hex(core::ByteView(seed.data(), 6)).substr(2);
}

std::vector<std::string> prover_args(const std::vector<std::string>& prefix, const std::string& binary,
                                     const std::string& input, const std::string& output) {
  // With an empty prefix the binary comes first and is therefore the program that gets started.
  std::vector<std::string> args = prefix;
  args.push_back(binary);
  for (const std::string& word : {std::string("prove"), std::string("--input"), input, std::string("--output"), output,
                                  std::string("--mode"), std::string("groth16")}) {
    args.push_back(word);
  }
  return args;
}

std::string failure_text(std::string_view stderr_bytes) {
  // Decoding comes before cutting, so the limit counts characters and cannot split one.
  const std::string text = core::utf8_lossy(stderr_bytes);
  return "Proof generation failed: " + std::string(core::utf8_tail(text, kStderrChars));
}

}  // namespace velnar::node::prover
