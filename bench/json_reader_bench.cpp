// Speed of the strict JSON reader: parsing text into the annotated tree,
// reading typed records from it, and handing outside text on as an nlohmann
// tree (against nlohmann's own parse of the same text).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"

namespace {

using velnar::core::JsonResult;
using velnar::core::JsonTag;
using velnar::core::JsonValue;
using velnar::core::ObjectReader;

struct Row {
  std::uint32_t k = 0;
  std::uint64_t size = 0;
  std::string name;
  std::vector<std::string> hashes;
};

// The unnamed tag parameter carries no data; its type alone selects this overload for Row.
JsonResult<Row> json_read(const JsonValue& v, JsonTag<Row>) {
  // The 4 matches the number of required fields read below, so adding a field to Row means
  // changing both.
  ObjectReader r(v, "struct Row", 4, {.allow_array = true});
  Row row;
  row.k = r.required<std::uint32_t>("k");
  row.size = r.required<std::uint64_t>("size");
  row.name = r.required<std::string>("name");
  row.hashes = r.required<std::vector<std::string>>("hashes");
  // The required calls above hand back plain values with no check between them, so a missing or
  // mistyped field shows up only here. Row must not be returned before finish has succeeded.
  if (auto done = r.finish(); !done) {
    return tl::unexpected(done.error());
  }
  return row;
}

// About `rows` records of ~250 bytes each.
std::string make_text(int rows) {
  std::string text = "[";
  for (int i = 0; i < rows; ++i) {
    // The separator goes before every record but the first, which leaves no trailing comma; zero
    // rows give "[]".
    if (i > 0) {
      text += ",\n";
    }
    // The ull factor keeps the product in 64 bits: row 5 already gives 5000000035, too large for
    // 32.
    text += "{\"k\": " + std::to_string(i) + ", \"size\": " + std::to_string(1000000007ull * i) +
            ", \"name\": \"file-" + std::to_string(i) + ".bin\", \"hashes\": [";
    for (int h = 0; h < 2; ++h) {
      // The remainder keeps the digit within a to f, so each string is valid hex. Row 5 gets 64
      // times f, then 64 times a.
      text += std::string(h ? ", " : "") + "\"0x" + std::string(64, static_cast<char>('a' + (i + h) % 6)) + "\"";
    }
    // json_read never asks for "extra", so each record also carries a key that Row lacks.
    text += "], \"extra\": null}";
  }
  text += "]";
  return text;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string text = make_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = velnar::core::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  // Throughput counts input text bytes, so all four benchmarks compare at equal row counts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
// About 4 KB and 1 MB of text.
BENCHMARK(BM_ParseJson)->Arg(16)->Arg(4096);

void BM_ReadRecords(benchmark::State& state) {
  const std::string text = make_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = velnar::core::read_json_text<std::vector<Row>>(text);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadRecords)->Arg(16)->Arg(4096);

void BM_ParseStrictToNlohmann(benchmark::State& state) {
  const std::string text = make_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = velnar::core::parse_json_nlohmann(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseStrictToNlohmann)->Arg(16)->Arg(4096);

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string text = make_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // No callback, and false turns exceptions off: malformed text would give a discarded value
    // instead of a throw.
    auto v = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseNlohmann)->Arg(16)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
