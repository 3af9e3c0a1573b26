// velnar-fake-prover: reads the prover input, checks each shard's size and
// Merkle root against it, and writes the public values with proof =
// keccak(public values), which the development mock verifier accepts.
//
//   velnar-fake-prover [FAULT...] [PROGRAM] prove --input IN --output OUT --mode groth16
//
// Options before the program name (passed by tests as the command prefix):
// An option's value follows it, or is joined to it by "=".
//   --record-args FILE   write the arguments after argv[0], each ended by NUL
//   --pid-file FILE      write the process id there first
//   --copy-input FILE    copy the input file there first
//   --sleep S            sleep S seconds first
//   --stdout-bytes N     write N bytes to standard output
//   --stderr-bytes N     write N bytes to standard error
//   --stderr TEXT        write TEXT to standard error
//   --signal N           then kill itself with signal N
//   --exit N             then exit with status N
//   --no-output          exit 0 without writing the output file
//   --junk               write an output that is not JSON
//   --duplicate-key      write `proof` twice
//   --wrong-pv           write the public values of another seed
//   --minimal            write only `proof` and `public_values`
//   --no-pv              leave `public_values` out
//   --extra              add keys the reader does not know
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "core/sampling.hpp"

namespace {

using velnar::core::Bytes32;

// Parsing turns the command line into one set of switches that main then reads from top to bottom.
// Side effects and faults such as delays, noise, a signal or a forced status come first, and the
// input text, although read early, is judged after them. Each slot then goes through the same
// chain: hex root parsed, shard loaded, leaf count compared, tree rebuilt, root compared. The
// accepted slots are gathered in input order into the dataset commitment, which is combined with
// the seed to give the public values. A bad command line ends with status 2, a failed check with
// status 1.
struct Options {
  std::optional<std::string> record_args;
  std::optional<std::string> copy_input;
  std::optional<std::string> pid_file;
  unsigned sleep_s = 0;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  std::string stderr_text;
  std::optional<int> signal;
  std::optional<int> exit_code;
  bool no_output = false;
  bool junk = false;
  bool duplicate_key = false;
  bool wrong_pv = false;
  bool minimal = false;
  bool extra = false;
  bool no_pv = false;
  std::string input;
  std::string output;
  std::string mode;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "velnar-fake-prover: " << why << "\n";
  std::exit(2);
}

// Each byte becomes two lower-case digits, high half first: 0xfa gives index 15, then 10, so "fa".
// Empty input gives just "0x".
std::string hex(velnar::core::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Accepts 64 hex digits of either case, with or without a lower-case "0x" in front. A wrong length
// or a bad digit gives nullopt, so a partly filled value does not get out.
std::optional<Bytes32> parse_hex32(std::string_view text) {
  if (text.substr(0, 2) == "0x") {
    text.remove_prefix(2);
  }
  if (text.size() != 64) {
    return std::nullopt;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // The high digit counts sixteens: "fa" is 15 * 16 + 10 = 250.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Works in two passes that share the index i: fault options up to the first argument without "--",
// then the prover's own arguments after `prove`. It returns only with both paths set and the mode
// accepted; otherwise usage ends the process.
Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  std::optional<std::string> joined;
  // Takes the part joined by "=" if there is one, otherwise the next argument. In the second case
  // i is left on the value, so the loop's own increment moves on to the next option.
  auto value = [&](const char* name) -> std::string {
    if (joined) {
      return *std::exchange(joined, std::nullopt);
    }
    if (i + 1 >= argc) {
      usage(std::string(name) + " needs a value");
    }
    return argv[++i];
  };
  // strtoull stops at the first character that is not a digit, so "12x" counts as 12 and text
  // without a leading number as 0.
  auto number = [](const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); };
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.substr(0, 2) != "--") {
      break;
    }
    // Cleared for each option, so that a joined part which a plain switch did not use cannot
    // become the value of a later one.
    joined.reset();
    // Splits at the first "=", so `--stderr=a=b` yields the text "a=b", and `--stderr=` yields an
    // empty text instead of consuming the next argument.
    if (const auto eq = a.find('='); eq != std::string_view::npos) {
      joined = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
    }
    if (a == "--record-args") o.record_args = value("--record-args");
    else if (a == "--pid-file") o.pid_file = value("--pid-file");
    else if (a == "--copy-input") o.copy_input = value("--copy-input");
    else if (a == "--sleep") o.sleep_s = static_cast<unsigned>(number(value("--sleep")));
    else if (a == "--stdout-bytes") o.stdout_bytes = number(value("--stdout-bytes"));
    else if (a == "--stderr-bytes") o.stderr_bytes = number(value("--stderr-bytes"));
    else if (a == "--stderr") o.stderr_text = value("--stderr");
    else if (a == "--signal") o.signal = static_cast<int>(number(value("--signal")));
    else if (a == "--exit") o.exit_code = static_cast<int>(number(value("--exit")));
    else if (a == "--no-output") o.no_output = true;
    else if (a == "--junk") o.junk = true;
    else if (a == "--duplicate-key") o.duplicate_key = true;
    else if (a == "--wrong-pv") o.wrong_pv = true;
    else if (a == "--minimal") o.minimal = true;
    else if (a == "--extra") o.extra = true;
    else if (a == "--no-pv") o.no_pv = true;
    else usage("unknown option " + std::string(a));
  }
  // The program name, when the fake runs as a prefix in front of it.
  if (i < argc && std::string_view(argv[i]) != "prove") {
    // Skips a single argument, whatever it is; the one after it must be `prove`.
    ++i;
  }
  if (i >= argc || std::string_view(argv[i]) != "prove") {
    usage("expected the command `prove`");
  }
  // With `--junk=x` as the last option, "x" would still be held here and --input would receive it
  // in place of its path.
  joined.reset();
  for (++i; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--input") o.input = value("--input");
    else if (a == "--output") o.output = value("--output");
    else if (a == "--mode") o.mode = value("--mode");
    else usage("unknown argument " + std::string(a));
  }
  // An omitted path and an empty one look the same here, and both are refused.
  if (o.input.empty() || o.output.empty() || o.mode != "groth16") {
    usage("expected --input IN --output OUT --mode groth16");
  }
  return o;
}

// Sends the count in pieces of at most 65536 bytes: 150000 goes out as 65536, 65536 and 18928. A
// short write ends it early, without an error to the caller.
void write_bytes(FILE* stream, std::uint64_t count) {
  std::vector<char> chunk(64 * 1024, 'e');
  while (count > 0) {
    const std::size_t n = count < chunk.size() ? static_cast<std::size_t>(count) : chunk.size();
    if (std::fwrite(chunk.data(), 1, n, stream) != n) {
      return;
    }
    count -= n;
  }
  std::fflush(stream);
}

std::optional<std::string> read_file(const std::string& path) {
  // Opening at the end makes tellg return the file size, which sizes the buffer; the seek back to
  // 0 must come before the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  // An empty file passes, since reading zero bytes succeeds; the result is then an empty string,
  // not nullopt.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return std::nullopt;
  }
  return bytes;
}

bool write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// One entry of the input's `slots`, holding what the input claims until the shard on disk has been
// compared with it.
struct Slot {
  Bytes32 root{};
  std::uint64_t leaf_count = 0;
  std::string shard_path;
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Comes before the sleep and the other faults, so a caller can find the process while it is
  // still waiting.
  if (o.pid_file) {
    write_file(*o.pid_file, std::to_string(::getpid()));
  }
  if (o.record_args) {
    std::string all;
    // Starts at 1, so the fault options and the program name are recorded along with the prover's
    // arguments. The NUL after each keeps empty arguments and ones with spaces apart.
    for (int i = 1; i < argc; ++i) {
      all += argv[i];
      all += '\0';
    }
    write_file(*o.record_args, all);
  }
  // Read before the sleep, so a change to the file during the wait has no effect. A failed read is
  // not reported yet, which lets the faults below act without a readable input.
  const auto input_text = read_file(o.input);
  if (o.copy_input && input_text) {
    write_file(*o.copy_input, *input_text);
  }
  if (o.sleep_s > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(o.sleep_s));
  }
  write_bytes(stdout, o.stdout_bytes);
  write_bytes(stderr, o.stderr_bytes);
  if (!o.stderr_text.empty()) {
    std::fwrite(o.stderr_text.data(), 1, o.stderr_text.size(), stderr);
    std::fflush(stderr);
  }
  // The default action is restored first because an ignored signal stays ignored across exec, and
  // raise would then do nothing. With a signal whose default action does not end the process,
  // execution goes on below.
  if (o.signal) {
    ::signal(*o.signal, SIG_DFL);
    ::raise(*o.signal);
  }
  if (o.exit_code) {
    return *o.exit_code;
  }
  if (!input_text) {
    fail("cannot read the input " + o.input);
  }

  auto parsed = velnar::core::parse_json(*input_text);
  if (!parsed || !parsed->is_object()) {
    fail("the input is not a JSON object");
  }
  const velnar::core::JsonValue* seed_value = parsed->find("seed");
  const velnar::core::JsonValue* slots_value = parsed->find("slots");
  if (seed_value == nullptr || !seed_value->is_string() || slots_value == nullptr || !slots_value->is_array()) {
    fail("the input needs `seed` and `slots`");
  }
  auto seed = parse_hex32(seed_value->text());
  if (!seed) {
    fail("the seed is not 32 bytes of hex");
  }
  std::vector<velnar::core::ShardCommit> commits;
  for (const velnar::core::JsonValue& item : slots_value->items()) {
    const auto* root = item.find("root");
    const auto* leaves = item.find("leaf_count");
    const auto* path = item.find("shard_path");
    if (root == nullptr || !root->is_string() || leaves == nullptr || !leaves->is_number() ||
        leaves->number_kind() != velnar::core::JsonValue::NumberKind::Unsigned || path == nullptr ||
        !path->is_string()) {
      fail("a slot needs `root`, `leaf_count` and `shard_path`");
    }
    Slot slot;
    slot.shard_path = path->text();
    slot.leaf_count = leaves->as_u64();
    auto parsed_root = parse_hex32(root->text());
    if (!parsed_root) {
      fail("the root of " + slot.shard_path + " is not 32 bytes of hex");
    }
    slot.root = *parsed_root;
    const auto shard = read_file(slot.shard_path);
    if (!shard) {
      fail("cannot read the shard " + slot.shard_path);
    }
    const std::uint64_t leaf_count = velnar::core::leaf_count(shard->size());
    // The count is worked out from the shard's actual size, and a mismatch stops the run before
    // the tree is built.
    if (leaf_count != slot.leaf_count) {
      fail("the shard " + slot.shard_path + " has " + std::to_string(leaf_count) + " leaves, the input says " +
           std::to_string(slot.leaf_count));
    }
    velnar::core::SliceSource source(velnar::core::ByteView(reinterpret_cast<const std::uint8_t*>(shard->data()),
                                                            shard->size()));
    auto tree = velnar::core::Tree::build(source, leaf_count, 10);
    if (!tree) {
      fail("cannot build the tree of " + slot.shard_path);
    }
    if (tree->root() != slot.root) {
      fail("the shard " + slot.shard_path + " does not have the root " + hex(slot.root));
    }
    // Order matters: commits follow the order of `slots`, and the dataset commitment is computed
    // over this list.
    commits.push_back(velnar::core::ShardCommit{slot.root, slot.leaf_count});
  }

  Bytes32 seed_used = *seed;
  if (o.wrong_pv) {
    // Flipping all bits of the first byte guarantees a different seed: 0x12 becomes 0xed. The
    // proof is hashed from the resulting public values, so the two still agree with each other.
    seed_used[0] ^= 0xFF;
  }
  const auto pv = velnar::core::public_values(seed_used, velnar::core::dataset_commitment(commits));
  const std::string pv_hex = hex(pv);
  const std::string proof_hex = hex(velnar::core::keccak256(pv));

  // Placed after the checks, so a bad input still fails with status 1 even when no output is
  // wanted.
  if (o.no_output) {
    return 0;
  }
  std::string text;
  // Junk wins over the duplicate key, and both ignore the switches that choose fields in the last
  // branch.
  if (o.junk) {
    text = "this is not a proof";
  } else if (o.duplicate_key) {
    // Put together by hand because a JSON object of the library holds a key once. The hex strings
    // need no escaping.
    text = "{\"proof\":\"" + proof_hex + "\",\"public_values\":\"" + pv_hex + "\",\"proof\":\"" + proof_hex + "\"}";
  } else {
    // The ordered variant writes keys in the order they are added, so `proof` comes first.
    nlohmann::ordered_json out;
    out["proof"] = proof_hex;
    if (!o.no_pv) {
      out["public_values"] = pv_hex;
    }
    if (!o.minimal) {
      out["vkey"] = "0xfa4e";
      out["mode"] = "groth16";
      out["prove_ms"] = 7;
    }
    // Independent of the minimal switch: with both set, the output has the short form plus these
    // two keys.
    if (o.extra) {
      out["cycles"] = 12345;
      out["notes"] = nlohmann::ordered_json::array({"fake", nullptr});
    }
    text = out.dump();
  }
  if (!write_file(o.output, text)) {
    fail("cannot write the output " + o.output);
  }
  return 0;
}
