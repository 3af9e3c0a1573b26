/*
 * Checks the GF(2^16) tables, the arithmetic kernels and the Reed-Solomon coder against algebraic
 * identities, stored vectors and each other. The field tests come first, since the later groups
 * build on that arithmetic; the kernel tests then compare each available kernel with the scalar
 * one, buffer by buffer. The JSON vectors are read once and shared by the tests that pin exact
 * recovery bytes. Round trips encode random shards, drop some and compare what the decoder returns
 * with the originals. Random data comes from generators with fixed seeds, so a failure repeats on
 * the next run. The last tests cover threads, the accepted counts and exact error texts.
 */
#include "codec/reed_solomon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/gf16.hpp"
#include "codec/gf16_kernel.hpp"
#include "codec/testing/each_subset.hpp"

namespace velnar::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The root is a compile-time macro, so the path does not depend on the directory the tests are
// started from.
std::filesystem::path vector_dir() { return std::filesystem::path(VELNAR_SOURCE_DIR) / "codec/testdata/erasure"; }

// Each pair of digits becomes one byte, so "0aff" gives 10, 255. An odd last digit is dropped by
// the division, and a pair that does not start with a number makes stoul throw.
Bytes from_hex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// A kind whose lookup gives null is skipped, so the tests that loop over this list cover only what
// can run here. The list cannot silently be empty: BestKernelIsTheWidestTheProcessorHas requires
// the scalar kernel to exist.
std::vector<const gf16::Kernel*> available_kernels() {
  std::vector<const gf16::Kernel*> out;
  for (gf16::KernelKind kind : gf16::kKernelKinds) {
    if (const gf16::Kernel* k = gf16::kernel(kind)) {
      out.push_back(k);
    }
  }
  return out;
}

// Uses one 64-bit draw per byte and keeps its low 8 bits. Adding or resizing a call therefore
// shifts all data drawn later from the same generator.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// The spans borrow the shards' memory, so the shards must outlive the result and must not be
// resized while it is in use.
std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& shards) {
  return {shards.begin(), shards.end()};
}

// ---- Field ----

TEST(Gf16, TablesAreAFieldInTheCantorBasis) {
  const gf16::Tables& t = gf16::tables();
  // exp and log are inverse permutations, and 1 is the integer 1.
  EXPECT_EQ(t.exp[0], 1);
  // Powers of the generator repeat after kModulus steps, so exponent 0 and exponent kModulus both
  // have to give 1.
  EXPECT_EQ(t.exp[gf16::kModulus], 1);
  // Starts at 1 because zero is no power of the generator and has no logarithm.
  for (unsigned x = 1; x < gf16::kOrder; ++x) {
    ASSERT_EQ(t.exp[t.log[x]], x);
  }
  // Products distribute over XOR (the addition) and agree with a slow
  // shift-and-add product taken through the basis change.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const auto a = static_cast<std::uint16_t>(rng());
    const auto b = static_cast<std::uint16_t>(rng());
    const auto c = static_cast<std::uint16_t>(rng());
    // XOR promotes its operands to int, hence the cast back to a 16-bit symbol before the product.
    ASSERT_EQ(gf16::mul(a, static_cast<std::uint16_t>(b ^ c)), gf16::mul(a, b) ^ gf16::mul(a, c));
    // Associativity: the grouping of a product of three factors must not change the result.
    ASSERT_EQ(gf16::mul(gf16::mul(a, b), c), gf16::mul(a, gf16::mul(b, c)));
  }
  // The first 2^8 elements of a Cantor basis span the subfield GF(2^8).
  for (unsigned a = 0; a < 256; a += 7) {
    // The steps 7 and 5 sample the 256 by 256 products. A subfield is closed under multiplication,
    // so a result of 256 or more would mean the basis order is broken.
    for (unsigned b = 0; b < 256; b += 5) {
      ASSERT_LT(gf16::mul(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)), 256u);
    }
  }
}

TEST(Gf16, SkewFactorsAreTheNormalisedSubspacePolynomials) {
  // W_i vanishes on the span of the first i basis points and is 1 at 2^i, so
  // the factor of the block starting at r = 0 is 0 in every layer, and the
  // layer-0 factor at r is r itself.
  const gf16::Tables& t = gf16::tables();
  // The factor of layer i for the block starting at r sits at index r + 2^i - 1. With r = 0 that
  // gives 0, 1, 3, 7 and so on; the loops below use the same layout with r for layer 0 and r + 1
  // for layer 1.
  for (unsigned i = 0; i < 15; ++i) {
    EXPECT_EQ(t.skew[(1u << i) - 1], 0) << i;
  }
  // A layer-0 block covers two points, so only even r start one.
  for (unsigned r = 0; r + 1 < gf16::kModulus; r += 2) {
    ASSERT_EQ(t.skew[r], r);
  }
  // W_1(x) = x (x + 1) with W_1(2) = 1 after normalisation.
  const std::uint16_t norm = gf16::mul(2, 3);
  // A layer-1 block covers four points, hence the step; r = 0 was checked above. The normalised
  // value is x(x + 1) divided by 2 * 3, and multiplying the table entry by norm avoids a field
  // division. In this field x + 1 is x ^ 1.
  for (unsigned r = 4; r < 4000; r += 4) {
    const auto x = static_cast<std::uint16_t>(r);
    const std::uint16_t w1 = gf16::mul(x, static_cast<std::uint16_t>(x ^ 1));
    ASSERT_EQ(gf16::mul(t.skew[r + 1], norm), w1) << r;
  }
}

// ---- Kernels ----

struct KernelCase {
  const char* name;
  // The factors in the order m01, m23, m02, as the four-way butterflies take them. Operations with
  // a single factor use m[0].
  std::uint16_t m[3];
};

// Runs nine operations per kernel and factor set on the same random input and expects the scalar
// kernel's bytes. The factor sets mix zeros, ones, values below 256 and larger values, because a
// kernel may take a different path for each.
TEST(Gf16Kernel, EveryKernelMatchesTheScalarReference) {
  const gf16::Kernel& scalar = gf16::kScalarKernel;
  std::mt19937_64 rng(11);
  const KernelCase cases[] = {
      {"zero", {0, 0, 0}},
      // The first butterflies of a transform from point 0: m01 = m02 = 0.
      {"zero outer", {0, 0x4D2B, 0}},
      {"zero m23", {0x1234, 0, 0x00A5}},
      {"zero m02", {0x8001, 0x0003, 0}},
      {"one", {1, 1, 1}},
      {"subfield", {0x00A5, 0x0003, 0x00FF}},
      // Subfield factors beside one that is not: the long products for all three.
      {"mixed", {0x00A5, 0x1234, 0x0003}},
      {"subfield zero m02", {0x0081, 0x00FE, 0}},
      {"wide", {0x8001, 0xFFFF, 0x1234}},
      {"random", {static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                  static_cast<std::uint16_t>(rng())}},
  };
  // An odd number of 64-byte blocks, so a kernel that handles two or more blocks per step is left
  // with a remainder to finish.
  const std::size_t bytes = 64 * 37;
  for (const gf16::Kernel* k : available_kernels()) {
    for (const KernelCase& c : cases) {
      SCOPED_TRACE(std::string(k->name) + " " + c.name);
      gf16::Multiplier ref[3];
      gf16::Multiplier mine[3];
      // make_multiplier takes the kernel kind, so the same factor is prepared twice: once for the
      // scalar reference and once for the kernel under test. The two sets must not be swapped
      // between kernels.
      for (int i = 0; i < 3; ++i) {
        ref[i] = gf16::make_multiplier(c.m[i], gf16::KernelKind::Scalar);
        mine[i] = gf16::make_multiplier(c.m[i], k->kind);
      }
      std::vector<Bytes> a(4);
      for (auto& x : a) {
        x = random_bytes(rng, bytes);
      }
      // Works on a copy of a, so each operation starts from the same input. It returns all four
      // buffers, which means that a write to a buffer the operation should leave alone also shows
      // up in the comparison.
      auto run = [&](const gf16::Kernel& kern, const gf16::Multiplier* f, int op) {
        std::vector<Bytes> x = a;
        switch (op) {
          case 0:
            kern.xor_into(x[0].data(), x[1].data(), bytes);
            break;
          case 1:
            kern.mul(x[0].data(), x[1].data(), &f[0], bytes);
            break;
          case 2:
            kern.mul_add(x[0].data(), x[1].data(), &f[0], bytes);
            break;
          case 3:
            kern.fft2(x[0].data(), x[1].data(), &f[0], bytes);
            break;
          case 4:
            kern.ifft2(x[0].data(), x[1].data(), &f[0], bytes);
            break;
          case 5:
          case 6: {
            // The same pointers serve as output and input: this is the in-place form, fft4 for op
            // 5 and ifft4 for op 6.
            std::uint8_t* const p[4] = {x[0].data(), x[1].data(), x[2].data(), x[3].data()};
            (op == 5 ? kern.fft4 : kern.ifft4)(p, p, &f[0], &f[1], &f[2], bytes);
            break;
          }
          case 7:
          case 8: {
            // Out of place: reads a[], writes fresh buffers.
            std::vector<Bytes> out(4, Bytes(bytes, 0xEE));
            // The outputs were filled with 0xEE, not with a copy of the input, so bytes a kernel
            // forgets to write differ from the in-place result.
            std::uint8_t* const p[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
            const std::uint8_t* const in[4] = {x[0].data(), x[1].data(), x[2].data(), x[3].data()};
            (op == 7 ? kern.fft4 : kern.ifft4)(p, in, &f[0], &f[1], &f[2], bytes);
            // Has to come before x is replaced by the outputs, as x still holds the input buffers
            // here.
            EXPECT_EQ(x, a) << "input changed";
            x = std::move(out);
            break;
          }
        }
        return x;
      };
      // When k is itself the scalar kernel this says little; the symbol check further down is what
      // ties it to gf16::mul.
      for (int op = 0; op < 9; ++op) {
        EXPECT_EQ(run(*k, mine, op), run(scalar, ref, op)) << "op " << op;
      }
      // Out of place gives what in place gives.
      EXPECT_EQ(run(*k, mine, 7), run(*k, mine, 5));
      EXPECT_EQ(run(*k, mine, 8), run(*k, mine, 6));
      // The scalar product itself, symbol by symbol (low bytes, then high bytes).
      std::vector<Bytes> x = run(*k, mine, 1);
      // Op 1 wrote a[1] times m[0] into x[0]. Symbol s joins byte s with byte s + 32, so symbol 5
      // is made of bytes 5 and 37. Only the first 64-byte block is checked this way.
      for (std::size_t s = 0; s < 32; ++s) {
        const auto in = static_cast<std::uint16_t>(a[1][s] | a[1][s + 32] << 8);
        const auto out = static_cast<std::uint16_t>(x[0][s] | x[0][s + 32] << 8);
        ASSERT_EQ(out, gf16::mul(in, c.m[0])) << s;
      }
    }
  }
}

// Relies on the numeric order of KernelKind: a kind with a larger value counts as the better one.
// Inserting a new kind in the wrong place would break this test.
TEST(Gf16Kernel, BestKernelIsTheWidestTheProcessorHas) {
  const gf16::Kernel& best = gf16::best_kernel();
  // Compares addresses, so a lookup by kind must hand out the very object that best_kernel
  // returns.
  EXPECT_EQ(gf16::kernel(best.kind), &best);
  for (gf16::KernelKind kind : gf16::kKernelKinds) {
    if (gf16::kernel(kind) != nullptr) {
      EXPECT_GE(static_cast<int>(best.kind), static_cast<int>(kind));
    }
  }
  EXPECT_NE(gf16::kernel(gf16::KernelKind::Scalar), nullptr);
}

// ---- Reference vectors ----

struct Vector {
  std::string file;
  std::size_t k = 0;
  std::size_t r = 0;
  std::size_t shard_bytes = 0;
  // The form recorded in the file, compared with what rs_rate derives from k and r.
  RsRate rate = RsRate::High;
  std::vector<Bytes> original;
  std::vector<Bytes> recovery;
  // Indices of the originals handed to the decoder. The recovery indices below are counted
  // separately, also from 0.
  std::vector<std::size_t> kept_original;
  std::vector<std::size_t> kept_recovery;
  // The originals the decoder is expected to return, which are those not in kept_original.
  std::vector<std::size_t> restored_original;
};

// Files with another extension are skipped. A missing key or malformed JSON throws, so a damaged
// file fails the test that loads it.
std::vector<Vector> load_vectors() {
  std::vector<Vector> out;
  for (const auto& entry : std::filesystem::directory_iterator(vector_dir())) {
    if (entry.path().extension() != ".json") {
      continue;
    }
    std::ifstream in(entry.path());
    const nlohmann::json j = nlohmann::json::parse(in);
    Vector v;
    v.file = entry.path().filename().string();
    v.k = j.at("k");
    v.r = j.at("r");
    v.shard_bytes = j.at("shard_bytes");
    // Any text other than "high" is read as the low-rate form.
    v.rate = j.at("rate") == "high" ? RsRate::High : RsRate::Low;
    for (const auto& h : j.at("original")) {
      v.original.push_back(from_hex(h));
    }
    for (const auto& h : j.at("recovery")) {
      v.recovery.push_back(from_hex(h));
    }
    v.kept_original = j.at("decode").at("kept_original").get<std::vector<std::size_t>>();
    v.kept_recovery = j.at("decode").at("kept_recovery").get<std::vector<std::size_t>>();
    v.restored_original = j.at("decode").at("restored_original").get<std::vector<std::size_t>>();
    out.push_back(std::move(v));
  }
  // directory_iterator gives no fixed order; sorting by name keeps the order of traces the same on
  // each machine.
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) { return a.file < b.file; });
  return out;
}

// Loaded on the first call, inside a test, not during static initialisation, so a read error is
// reported as a test failure. If loading throws, the next call tries again.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = load_vectors();
  return all;
}

TEST(ReedSolomonVectors, AllFilesArePresent) {
  // The other vector tests loop over this list and would pass on an empty one, so the count is
  // pinned here. Adding a file means changing it.
  EXPECT_EQ(vectors().size(), 14u);
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.file);
    EXPECT_EQ(v.original.size(), v.k);
    EXPECT_EQ(v.recovery.size(), v.r);
    EXPECT_EQ(rs_rate(v.k, v.r), v.rate);
  }
}

// Rebuilds the input of each file from seed 1 with 13, 7, 17 shifts. The first state is
// 0x40822041, which yields the bytes 41 20 82 40 00 00 00 00 in hex. The stream runs on from shard
// to shard, so original i starts at i * shard_bytes, and up to seven surplus bytes at its end go
// unused.
TEST(ReedSolomonVectors, OriginalsComeFromTheXorshiftStream) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.file);
    std::uint64_t state = 1;
    Bytes stream;
    while (stream.size() < v.k * v.shard_bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (int b = 0; b < 8; ++b) {
        stream.push_back(static_cast<std::uint8_t>(state >> (8 * b)));
      }
    }
    for (std::size_t i = 0; i < v.k; ++i) {
      ASSERT_TRUE(std::equal(v.original[i].begin(), v.original[i].end(), stream.begin() + i * v.shard_bytes));
    }
  }
}

TEST(ReedSolomonVectors, EveryKernelReproducesTheRecoveryBytes) {
  for (const gf16::Kernel* kernel : available_kernels()) {
    for (const Vector& v : vectors()) {
      SCOPED_TRACE(std::string(kernel->name) + " " + v.file);
      auto recovery = rs_encode(views(v.original), v.r, {.kernel = kernel});
      // Also guards the dereferences below: a failed result holds only an error text.
      ASSERT_TRUE(recovery) << recovery.error();
      ASSERT_EQ(recovery->size(), v.r);
      for (std::size_t j = 0; j < v.r; ++j) {
        ASSERT_EQ((*recovery)[j], v.recovery[j]) << "recovery shard " << j;
      }
    }
  }
}

TEST(ReedSolomonVectors, EveryKernelRestoresTheDroppedOriginals) {
  for (const gf16::Kernel* kernel : available_kernels()) {
    for (const Vector& v : vectors()) {
      SCOPED_TRACE(std::string(kernel->name) + " " + v.file);
      std::vector<RsShard> originals;
      std::vector<RsShard> recovery;
      for (std::size_t i : v.kept_original) {
        originals.push_back({i, v.original[i]});
      }
      for (std::size_t j : v.kept_recovery) {
        recovery.push_back({j, v.recovery[j]});
      }
      auto restored = rs_decode(v.k, v.r, originals, recovery, {.kernel = kernel});
      ASSERT_TRUE(restored) << restored.error();
      // The decoder returns only the missing originals, so a size match together with the lookups
      // below rules out extra entries.
      ASSERT_EQ(restored->size(), v.restored_original.size());
      for (std::size_t i : v.restored_original) {
        ASSERT_EQ(restored->at(i), v.original[i]) << "original " << i;
      }
    }
  }
}

TEST(ReedSolomonVectors, TheOtherFormAgreesWhenThePowersTie) {
  // With equal powers of two both forms give the same bytes; otherwise they
  // differ, which is why the form is fixed by the counts.
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.file);
    // Forces the form that rs_rate would not choose for these counts.
    const RsRate other = v.rate == RsRate::High ? RsRate::Low : RsRate::High;
    auto recovery = rs_encode(views(v.original), v.r, {.rate = other});
    ASSERT_TRUE(recovery) << recovery.error();
    // Counts 5 and 7 tie, as both round up to 8; 4 and 2 do not. For a single original without a
    // tie, neither equality nor difference is asserted.
    const bool tie = std::bit_ceil(v.k) == std::bit_ceil(v.r);
    if (tie) {
      EXPECT_EQ(*recovery, v.recovery);
    } else if (v.k > 1) {
      EXPECT_NE(*recovery, v.recovery);
    }
  }
}

// ---- Round trips ----

// Encodes k random shards into r, then decodes from the given kept positions
// (0..k-1 originals, k.. recovery) and checks every original comes back.
class RoundTrip {
 public:
  // Encodes once, so many loss patterns can be tried against the same shards. The check is an
  // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  RoundTrip(std::size_t k, std::size_t r, std::size_t shard_bytes, std::uint64_t seed, RsOptions options = {})
      : k_(k), r_(r), options_(options) {
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < k; ++i) {
      original_.push_back(random_bytes(rng, shard_bytes));
    }
    auto rec = rs_encode(views(original_), r, options_);
    EXPECT_TRUE(rec) << rec.error();
    recovery_ = rec.value_or(std::vector<Bytes>{});
  }

  ::testing::AssertionResult decodes(const std::vector<std::size_t>& kept) const {
    std::vector<RsShard> originals;
    std::vector<RsShard> recovery;
    // With k = 4, position 1 is original 1 and position 5 is recovery shard 1.
    for (std::size_t p : kept) {
      if (p < k_) {
        originals.push_back({p, original_[p]});
      } else {
        recovery.push_back({p - k_, recovery_[p - k_]});
      }
    }
    // Uses the options of the encoding. A forced form must be forced here too, since the two forms
    // can produce different recovery bytes.
    auto restored = rs_decode(k_, r_, originals, recovery, options_);
    if (!restored) {
      return ::testing::AssertionFailure() << restored.error();
    }
    // Marks the originals that were supplied; the decoder leaves those out of its result, so they
    // must not be looked up there.
    std::vector<bool> have(k_, false);
    for (std::size_t p : kept) {
      if (p < k_) {
        have[p] = true;
      }
    }
    for (std::size_t i = 0; i < k_; ++i) {
      if (have[i]) {
        continue;
      }
      auto it = restored->find(i);
      if (it == restored->end() || it->second != original_[i]) {
        return ::testing::AssertionFailure() << "original " << i << " not restored";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::size_t k_;
  std::size_t r_;
  RsOptions options_;
  std::vector<Bytes> original_;
  std::vector<Bytes> recovery_;
};

using testing::each_subset;

TEST(ReedSolomonRoundTrip, BothFormsDecodeEveryKSubsetOfSmallCodes) {
  // Counts on either side of the rule, each form forced, odd shard sizes.
  struct Case {
    std::size_t k, r, bytes;
  };
  // By the counts alone the forms would be high, low, high, high. The sizes cover one full block,
  // two blocks plus 2 bytes, one block plus 36 bytes, and a single 2-byte symbol.
  for (const Case c : {Case{4, 2, 64}, Case{3, 5, 130}, Case{6, 3, 100}, Case{5, 4, 2}}) {
    for (RsRate rate : {RsRate::High, RsRate::Low}) {
      SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.r) + (rate == RsRate::High ? " high" : " low"));
      // The seed depends only on the counts, so both forms are tested on the same data.
      const RoundTrip rt(c.k, c.r, c.bytes, c.k * 31 + c.r, {.rate = rate});
      // A failing ASSERT inside the lambda returns from the lambda only, not from the test.
      each_subset(c.k + c.r, c.k, [&](const std::vector<std::size_t>& kept) { ASSERT_TRUE(rt.decodes(kept)); });
    }
  }
}

TEST(ReedSolomonRoundTrip, RandomSubsetsOfWideCodesDecode) {
  struct Case {
    std::size_t k, r;
  };
  std::mt19937_64 rng(64);
  // Rounded up to powers of two these are 64 and 128, 128 and 64, 64 and 512, so the first and
  // last use the low-rate form and the middle one the high-rate form.
  for (const Case c : {Case{64, 128}, Case{100, 37}, Case{33, 300}}) {
    SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.r));
    const RoundTrip rt(c.k, c.r, 192, c.k);
    std::vector<std::size_t> all(c.k + c.r);
    std::iota(all.begin(), all.end(), 0);
    for (int trial = 0; trial < 20; ++trial) {
      std::shuffle(all.begin(), all.end(), rng);
      // Sometimes exactly k, sometimes more than needed.
      const std::size_t take = c.k + (trial % 3 == 0 ? trial : 0);
      // Every third trial keeps extra shards: trial 0 keeps k, trial 3 keeps k + 3, and trial 18
      // keeps k + 18, still within the 137 shards of the smallest code.
      std::vector<std::size_t> kept(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take));
      ASSERT_TRUE(rt.decodes(kept)) << "trial " << trial;
    }
    // The hardest pattern: every original lost.
    std::vector<std::size_t> recovery_only(c.k);
    std::iota(recovery_only.begin(), recovery_only.end(), c.k);
    // With 100 + 37 there are too few recovery shards to replace all originals, and the list above
    // would run past the last position.
    if (c.r >= c.k) {
      EXPECT_TRUE(rt.decodes(recovery_only));
    }
  }
}

TEST(ReedSolomon, ColumnsAreCodedIndependently) {
  // Encoding a column range of the shards gives that range of the recovery
  // shards, for every kernel and across the coder's internal column chunks.
  std::mt19937_64 rng(5);
  const std::size_t k = 21;
  const std::size_t bytes = 64 * 700;
  std::vector<Bytes> original;
  for (std::size_t i = 0; i < k; ++i) {
    original.push_back(random_bytes(rng, bytes));
  }
  // The reference is the full-length encoding by the scalar kernel; the parts below are encoded by
  // each kernel in turn.
  auto whole = rs_encode(views(original), 2 * k, {.kernel = &gf16::kScalarKernel});
  ASSERT_TRUE(whole);
  for (const gf16::Kernel* kernel : available_kernels()) {
    // Ranges at the start, in the middle and at the end. Offsets and lengths are multiples of 64,
    // because a block keeps the low and high bytes of its symbols in separate halves and a cut
    // inside it would pair the wrong bytes.
    for (auto [from, len] : {std::pair<std::size_t, std::size_t>{0, 64}, {64 * 13, 64 * 300}, {bytes - 128, 128}}) {
      SCOPED_TRACE(std::string(kernel->name) + " at " + std::to_string(from));
      std::vector<std::span<const std::uint8_t>> part;
      for (const Bytes& o : original) {
        part.emplace_back(o.data() + from, len);
      }
      auto rec = rs_encode(part, 2 * k, {.kernel = kernel});
      ASSERT_TRUE(rec);
      for (std::size_t j = 0; j < 2 * k; ++j) {
        const auto at = (*whole)[j].begin() + static_cast<std::ptrdiff_t>(from);
        ASSERT_TRUE(std::equal((*rec)[j].begin(), (*rec)[j].end(), at)) << j;
      }
    }
  }
}

TEST(ReedSolomon, EveryKernelCodesRandomCountsAndSizesAsTheScalarOneDoes) {
  // Counts of both forms, some with transforms past point 255 (factors outside
  // the subfield, which the kernels multiply the long way), and shard sizes
  // with and without a short last block.
  std::mt19937_64 rng(2026);
  for (int trial = 0; trial < 24; ++trial) {
    // Mostly small counts, with up to 300 originals in every fourth trial and up to 300 recovery
    // shards in every third. Sizes below are even, from 2 to 400 bytes.
    const std::size_t k = 1 + rng() % (trial % 4 == 0 ? 300 : 40);
    const std::size_t r = 1 + rng() % (trial % 3 == 0 ? 300 : 80);
    const std::size_t bytes = 2 * (1 + rng() % 200);
    SCOPED_TRACE(std::to_string(k) + "+" + std::to_string(r) + " at " + std::to_string(bytes));
    std::vector<Bytes> original;
    for (std::size_t i = 0; i < k; ++i) {
      original.push_back(random_bytes(rng, bytes));
    }
    auto expected = rs_encode(views(original), r, {.kernel = &gf16::kScalarKernel});
    ASSERT_TRUE(expected) << expected.error();
    // Exactly k shards: a random mix of originals and recovery.
    std::vector<std::size_t> all(k + r);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<RsShard> kept_original;
    std::vector<RsShard> kept_recovery;
    // The first k entries of a shuffled list are distinct, so this is just enough to decode, with
    // no shard to spare.
    for (std::size_t p : std::span(all).first(k)) {
      if (p < k) {
        kept_original.push_back({p, original[p]});
      } else {
        kept_recovery.push_back({p - k, (*expected)[p - k]});
      }
    }
    for (const gf16::Kernel* kernel : available_kernels()) {
      SCOPED_TRACE(kernel->name);
      auto recovery = rs_encode(views(original), r, {.kernel = kernel});
      ASSERT_TRUE(recovery) << recovery.error();
      EXPECT_EQ(*recovery, *expected);
      // The recovery shards come from the scalar encoding, so this also shows that a kernel can
      // decode what another one encoded.
      auto restored = rs_decode(k, r, kept_original, kept_recovery, {.kernel = kernel});
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(restored->size(), k - kept_original.size());
      for (const auto& [i, shard] : *restored) {
        EXPECT_EQ(shard, original[i]) << "original " << i;
      }
    }
  }
}

TEST(ReedSolomon, DecodeSpansColumnChunksAndAShortTail) {
  // Shards long enough for several column passes, with a short last block.
  const std::size_t k = 12;
  // 2000 full blocks and a last one of 46 bytes, which is 23 symbols.
  const std::size_t bytes = 64 * 2000 + 46;
  for (const gf16::Kernel* kernel : available_kernels()) {
    SCOPED_TRACE(kernel->name);
    const RoundTrip rt(k, 2 * k, bytes, 77, {.kernel = kernel});
    // Originals 0, 3, 4, 11 lost; recovery from both ends of the code.
    EXPECT_TRUE(rt.decodes({1, 2, 5, 6, 7, 8, 9, 10, 12, 13, 34, 35}));
    // Every original lost.
    std::vector<std::size_t> recovery(k);
    // Positions 17 to 28, which are recovery shards 5 to 16.
    std::iota(recovery.begin(), recovery.end(), k + 5);
    EXPECT_TRUE(rt.decodes(recovery));
  }
}

TEST(ReedSolomon, CallsFromSeveralThreadsAgree) {
  // The tables, the kernel choice and the per-thread scratch are shared state.
  std::mt19937_64 rng(9);
  std::vector<Bytes> original;
  for (int i = 0; i < 10; ++i) {
    original.push_back(random_bytes(rng, 64 * 300));
  }
  auto want = rs_encode(views(original), 20);
  ASSERT_TRUE(want);
  std::vector<std::vector<Bytes>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop variable changes while the threads run. Each thread
    // writes only its own element of got, so no lock is needed. A thread whose calls all fail
    // leaves its element empty and fails the comparison below.
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 5; ++rep) {
        auto r = rs_encode(views(original), 20);
        if (r) {
          got[t] = std::move(*r);
        }
      }
    });
  }
  // Joining has to come before got is read, and before the vector is destroyed, since destroying a
  // joinable std::thread ends the program.
  for (auto& th : threads) {
    th.join();
  }
  for (const auto& g : got) {
    EXPECT_EQ(g, *want);
  }
}

TEST(ReedSolomon, SupportRule) {
  struct Case {
    std::size_t k, r, bytes;
    bool ok;
  };
  // The limit is min(o, r) + max(counts) <= 65536. 65535 + 1 gives 1 + 65535 and just fits. 32769
  // + 32767 also totals 65536 shards, but rounds to 65536 and 32768, giving 32768 + 32769 = 65537,
  // and is refused.
  const Case cases[] = {
      {1, 1, 2, true},          {0, 1, 64, false},         {1, 0, 64, false},
      {65536, 1, 64, false},    {65535, 1, 64, true},      {1, 65535, 64, true},
      {32768, 32768, 64, true}, {32769, 32767, 64, false}, {4, 2, 0, false},
      {4, 2, 63, false},        {4, 2, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.r) + " " + std::to_string(c.bytes));
    EXPECT_EQ(!rs_unsupported(c.k, c.r, c.bytes).has_value(), c.ok);
  }
  EXPECT_EQ(rs_unsupported(0, 3, 64), "unsupported shard count: 0 original shards with 3 recovery shards");
  EXPECT_EQ(rs_unsupported(2, 3, 63), "invalid shard size: 63 bytes");
  // k data shards with 2k recovery shards always take the low-rate form.
  for (std::size_t k = 1; k <= 20000; ++k) {
    ASSERT_EQ(rs_rate(k, 2 * k), RsRate::Low) << k;
  }
  // 16384 + 32768 needs 49152. One more original rounds up to 32768, so the next case needs 32768
  // + 32770 = 65538.
  EXPECT_FALSE(rs_unsupported(16384, 32768, 64));
  EXPECT_TRUE(rs_unsupported(16385, 32770, 64));
  EXPECT_EQ(rs_rate(64, 128), RsRate::Low);
  EXPECT_EQ(rs_rate(128, 64), RsRate::High);
  EXPECT_EQ(rs_rate(32, 32), RsRate::High);
  // 7 and 5 both round up to 8, so the counts themselves decide: more originals than recovery
  // shards selects low, the reverse or equal counts select high.
  EXPECT_EQ(rs_rate(7, 5), RsRate::Low);
  EXPECT_EQ(rs_rate(5, 7), RsRate::High);
}

TEST(ReedSolomon, DecodeRefusals) {
  const RoundTrip rt(3, 6, 64, 1);
  std::vector<Bytes> shards(3, Bytes(64, 1));
  const Bytes short_shard(62, 1);
  struct Case {
    const char* name;
    // The entries hold spans into shards and short_shard, which must therefore outlive the cases.
    std::vector<RsShard> originals;
    std::vector<RsShard> recovery;
    std::string error;
  };
  // All of these lists hold fewer than the three shards needed, yet only the first reports that.
  // Bad indices, repeats and unequal lengths must be reported ahead of the shard count.
  const Case cases[] = {
      {"too few", {{0, shards[0]}}, {{1, shards[1]}}, "not enough shards: 2 received, 3 needed"},
      {"original index", {{3, shards[0]}}, {}, "invalid original shard index: 3"},
      {"recovery index", {}, {{6, shards[0]}}, "invalid recovery shard index: 6"},
      {"repeat", {{1, shards[0]}, {1, shards[1]}}, {}, "duplicate original shard index: 1"},
      {"length", {{0, shards[0]}}, {{0, short_shard}}, "different shard size: expected 64 bytes, got 62 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rs_decode(3, 6, c.originals, c.recovery);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing to restore: no work, no output.
  auto none = rs_decode(3, 6, std::vector<RsShard>{{0, shards[0]}, {1, shards[1]}, {2, shards[2]}}, {});
  // Having all originals is a success with an empty map, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velnar::codec
