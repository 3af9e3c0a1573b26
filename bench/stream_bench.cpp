// Encrypted file stream throughput against OpenSSL's own AES-256-GCM, and each
// case's memory growth (the rise of the current resident set during the case:
// the stream must stay bounded whatever the file size). Making the input is
// not timed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/rss_sampler.hpp"
#include "codec/stream.hpp"

namespace velnar::codec {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr FileKey kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr NoncePrefix kPrefix = {9, 8, 7, 6, 5, 4, 3};

// Makes `total` bytes on the fly, with the timer paused: each read stamps its
// chunk with a counter. The stream reads whole segments, so this pauses once
// per MiB.
class GeneratingReader final : public ByteReader {
 public:
  GeneratingReader(benchmark::State& state, std::uint64_t total) : state_(state), left_(total) {}
  tl::expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buf) override {
    state_.PauseTiming();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    std::memset(buf.data(), static_cast<int>(counter_++), n);
    left_ -= n;
    state_.ResumeTiming();
    return n;
  }
  std::optional<std::uint64_t> remaining() const override { return left_; }

 private:
  benchmark::State& state_;
  std::uint64_t left_;
  std::uint8_t counter_ = 0;
};

constexpr auto kSamplePeriod = std::chrono::milliseconds(5);

// Serves a stream held in memory.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(core::ByteView data) : data_(data) {}
  tl::expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }
  std::optional<std::uint64_t> remaining() const override { return data_.size(); }

 private:
  core::ByteView data_;
};

class DiscardWriter final : public ByteWriter {
 public:
  tl::expected<void, core::IoError> write(core::ByteView data) override {
    benchmark::DoNotOptimize(data.data());
    written += data.size();
    return {};
  }
  std::uint64_t written = 0;
};

// 1 GiB through encrypt_stream: generated input, discarded output.
void BM_StreamEncrypt1GiB(benchmark::State& state) {
  velnar::bench::RssSampler rss(0, kSamplePeriod);
  for (auto _ : state) {
    GeneratingReader in(state, kGiB);
    DiscardWriter out;
    auto r = encrypt_stream(kKey, kPrefix, kGiB, in, out);
    if (!r || out.written != ciphertext_len(kGiB)) {
      state.SkipWithError("encrypt_stream failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["rss_growth_MiB"] = rss.growth();
}
BENCHMARK(BM_StreamEncrypt1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The reference: plain EVP AES-256-GCM over 1 MiB buffers, 1 GiB per iteration,
// key set once and a fresh nonce per buffer, as the stream does.
void BM_OpenSslGcm1MiBBuffers(benchmark::State& state) {
  std::vector<std::uint8_t> buf(kSegmentSize + kTagSize, 0x5a);
  std::uint8_t aad[52] = {};
  std::uint8_t iv[12] = {};
  velnar::bench::RssSampler rss(0, kSamplePeriod);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kGiB / kSegmentSize; ++i) {
      std::memcpy(iv + 7, &i, 4);
      int outl = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, nullptr, &outl, aad, sizeof aad);
      EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(kSegmentSize));
      EVP_EncryptFinal_ex(ctx, buf.data() + kSegmentSize, &outl);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + kSegmentSize);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["rss_growth_MiB"] = rss.growth();
}
BENCHMARK(BM_OpenSslGcm1MiBBuffers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// decrypt_stream of a 16 MiB stream held in memory, discarded output.
void BM_StreamDecrypt16MiB(benchmark::State& state) {
  constexpr std::uint64_t kLen = 16 * kSegmentSize;
  std::vector<std::uint8_t> plain(kLen, 0x33);
  const auto stream = *encrypt(kKey, kPrefix, plain);
  velnar::bench::RssSampler rss(0, kSamplePeriod);
  for (auto _ : state) {
    MemoryReader in(stream);
    DiscardWriter out;
    auto r = decrypt_stream(kKey, in, out);
    if (!r || *r != kLen) {
      state.SkipWithError("decrypt_stream failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
  // Beyond the 16 MiB stream made before the loop.
  state.counters["rss_growth_MiB"] = rss.growth();
}
BENCHMARK(BM_StreamDecrypt16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnar::codec

BENCHMARK_MAIN();
