// Throughput of Md5Digest, the payload cipher, the gzip member codec and the
// LZO codec, each beside a peer measured in the same run (the machines are
// shared, so only ratios are compared): OpenSSL's MD5, libgcrypt's IDEA-CBC
// (a cipher of the same family with fewer operations per round), a one-call
// raw inflate of the same deflate data, and liblzo2's bounds-checked decoder
// (and its fast encoder) on the same LZO1X data.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "msg/cipher.h"
#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Any 16 bytes do: the speed does not depend on the key.
const uint8_t* BenchKey() {
  // The fixed seed gives the same key in every run. The array is static and filled on the first
  // call, so the returned pointer stays valid for the rest of the program.
  static const auto key = [] {
    std::array<uint8_t, 16> k{};
    std::mt19937 rng(16);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    return k;
  }();
  return key.data();
}

// Builds the data for each size once and keeps it. A std::map does not move its elements when
// others are added, so callers may hold the reference while further sizes are made. The generator
// is seeded with n, so benchmarks of the same size read identical bytes.
const Bytes& RandomData(size_t n) {
  static std::map<size_t, Bytes> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (fresh) {
    std::mt19937_64 rng(n);
    it->second.resize(n);
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = rng();
      // Each draw supplies eight bytes, lowest first. The second condition cuts the last draw
      // short: for n = 10 the second draw supplies only two bytes.
      for (size_t j = 0; j < 8 && i + j < n; ++j) it->second[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  }
  return it->second;
}

// Text-like data with the redundancy of file lists and program files: words
// from a vocabulary of a few hundred, numbers, line breaks.
const Bytes& TextData(size_t n) {
  // The seed does not depend on n, so a shorter text is a prefix of a longer one, and the 1 MiB
  // and 64 MiB runs see the same kind of data.
  static std::map<size_t, Bytes> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (fresh) {
    std::mt19937 rng(7);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
      std::string w;
      const int len = 2 + static_cast<int>(rng() % 9);
      for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng() % 26);
      words.push_back(w);
    }
    Bytes& v = it->second;
    // One pass adds at most ten letters, a space, five digits and a separator, 17 bytes in all, so
    // the overshoot past n fits in the 32 spare bytes and the buffer is not reallocated.
    v.reserve(n + 32);
    while (v.size() < n) {
      // Zipf-like choice: frequent words dominate, as in real text.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      // Cubing u pulls the index towards the front: u = 0.5 gives 0.125 * 400 = 50, so half of the
      // choices fall on the first 50 words.
      const std::string& w = words[static_cast<size_t>(u * u * u * words.size())];
      v.insert(v.end(), w.begin(), w.end());
      if (rng() % 11 == 0) {
        const std::string num = std::to_string(rng() % 100000);
        v.push_back(' ');
        v.insert(v.end(), num.begin(), num.end());
      }
      v.push_back(rng() % 13 == 0 ? '\n' : ' ');
    }
    // The loop stops only after a whole word, so the excess is cut to leave exactly n bytes.
    v.resize(n);
  }
  return it->second;
}

// Compresses the text once per size, outside the timed loops. Both decompression benchmarks take
// their input from here and so work on the same deflate data.
const Bytes& GzipMember(size_t n) {
  static std::map<size_t, Bytes> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (fresh) {
    const Bytes& in = TextData(n);
    it->second.resize(2 * n);
    // On the way in this is the room in the output, on the way out the length of the member. It is
    // an int32_t, so n has to stay below 1 GiB for 2 * n to fit; 64 MiB gives 134217728.
    int32_t size = static_cast<int32_t>(2 * n);
    if (veltroy::GzipCompress(in.data(), static_cast<int32_t>(n), it->second.data(), size) != 0) std::abort();
    it->second.resize(static_cast<size_t>(size));
  }
  return it->second;
}

// Builds a payload of a four-byte length followed by LZO1X data made by liblzo2. Both decoders are
// timed on it, so differences between encoders do not enter the comparison.
const Bytes& LzoPayload(size_t n) {
  static std::map<size_t, Bytes> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (fresh) {
    // liblzo2 requires lzo_init to succeed before its other functions are used, so it comes ahead
    // of the compression.
    if (lzo_init() != LZO_E_OK) std::abort();
    const Bytes& in = TextData(n);
    Bytes& p = it->second;
    // Incompressible input can grow by n / 16 + 64 + 3 bytes under LZO1X-1; the leading 4 is for
    // the length field.
    p.resize(4 + n + n / 16 + 64 + 3);
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    lzo_uint len = 0;
    if (lzo1x_1_compress(in.data(), n, p.data() + 4, &len, work.data()) != LZO_E_OK) std::abort();
    // The decoded length goes in with its lowest byte first: 1 MiB, 0x100000, is stored as 00 00
    // 10 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
    // Dropping the unused tail makes payload.size() - 4 the exact compressed length, which the
    // liblzo2 decoder is given as its input size.
    p.resize(4 + len);
  }
  return it->second;
}

// Called after the timed loop, when the iteration count is final; the library turns the byte total
// into a rate.
void Done(benchmark::State& state, size_t n) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n)); }

// --- MD5 ------------------------------------------------------------------

void BM_Md5Digest(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& in = RandomData(n);
  uint8_t out[16];
  for (auto _ : state) {
    veltroy::Md5Digest(in.data(), n, out);
    // Marks the digest as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(out);
  }
  Done(state, n);
}

void BM_OpenSslMd5(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& in = RandomData(n);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    if (!EVP_Digest(in.data(), n, out, &len, EVP_md5(), nullptr)) state.SkipWithError("EVP_Digest failed");
    benchmark::DoNotOptimize(out);
  }
  Done(state, n);
}

// --- Cipher ---------------------------------------------------------------
// Each call derives its key schedule, as the message layer's calls do.

const veltroy::CCipherTables& BenchTables() {
  // Built on the first call and shared by both cipher benchmarks afterwards.
  static const veltroy::CCipherTables t(veltroy::DefaultCipherTables());
  return t;
}

void BM_PayloadEncipher(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // A copy, because the cipher works in place and the cached data must stay unchanged for the
  // other benchmarks. Each iteration takes the previous one's output as its input.
  Bytes buf = RandomData(n);
  for (auto _ : state) {
    veltroy::PayloadEncipher(buf.data(), static_cast<int32_t>(n), BenchKey(), 16, BenchTables());
    benchmark::ClobberMemory();
  }
  Done(state, n);
}

void BM_PayloadDecipher(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // The buffer starts as random bytes, not as enciphered text: only the time is of interest, and
  // the result is not compared with anything.
  Bytes buf = RandomData(n);
  for (auto _ : state) {
    veltroy::PayloadDecipher(buf.data(), static_cast<int32_t>(n), BenchKey(), 16, BenchTables());
    benchmark::ClobberMemory();
  }
  Done(state, n);
}

// Shared body of the two libgcrypt benchmarks, which differ only in direction. Like the payload
// cipher it works in place on a private copy.
void GcryptIdeaCbc(benchmark::State& state, bool encrypt) {
  // This call also initialises libgcrypt, so it has to come before any other use of the library.
  if (!gcry_check_version(nullptr)) std::abort();
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes buf = RandomData(n);
  gcry_cipher_hd_t h;
  // A nonzero result is an error, for instance a build without this cipher. No handle exists then,
  // so the function returns without closing one.
  if (gcry_cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CBC, 0)) {
    state.SkipWithError("libgcrypt has no IDEA");
    return;
  }
  for (auto _ : state) {
    // Setting the key inside the loop makes its key schedule part of the measured time, as it is
    // for the payload cipher.
    gcry_cipher_setkey(h, BenchKey(), 16);
    // The block of IDEA is 8 bytes, so the first half of the key serves as the initial vector.
    // Setting it again restarts the chaining for each iteration.
    gcry_cipher_setiv(h, BenchKey(), 8);
    // A null input with length 0 tells libgcrypt to work in place. CBC needs whole blocks, which
    // both benchmark sizes are.
    const gcry_error_t err =
        encrypt ? gcry_cipher_encrypt(h, buf.data(), n, nullptr, 0) : gcry_cipher_decrypt(h, buf.data(), n, nullptr, 0);
    if (err) state.SkipWithError("IDEA-CBC failed");
    benchmark::ClobberMemory();
  }
  gcry_cipher_close(h);
  Done(state, n);
}

void BM_GcryptIdeaCbcEncrypt(benchmark::State& state) { GcryptIdeaCbc(state, true); }
void BM_GcryptIdeaCbcDecrypt(benchmark::State& state) { GcryptIdeaCbc(state, false); }

// --- Gzip -----------------------------------------------------------------

void BM_GzipCompress(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& in = TextData(n);
  Bytes out(2 * n);
  for (auto _ : state) {
    // The call replaces the capacity with the compressed length, so it has to be set afresh each
    // time.
    int32_t size = static_cast<int32_t>(out.size());
    if (veltroy::GzipCompress(in.data(), static_cast<int32_t>(n), out.data(), size) != 0)
      state.SkipWithError("GzipCompress failed");
    benchmark::DoNotOptimize(size);
  }
  Done(state, n);
}

void BM_GzipDecompress(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& member = GzipMember(n);
  Bytes out(n);
  for (auto _ : state) {
    int32_t size = static_cast<int32_t>(n);
    if (veltroy::GzipDecompress(member.data(), static_cast<int32_t>(member.size()), out.data(), size) != 0)
      state.SkipWithError("GzipDecompress failed");
    benchmark::ClobberMemory();
  }
  Done(state, n);
}

// The same deflate data inflated in one call, without checks or framing.
void BM_RawInflateOneCall(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& member = GzipMember(n);
  Bytes out(n);
  for (auto _ : state) {
    z_stream zs{};
    // Negative window bits select raw deflate without a header or checksum, with a 32 KiB window.
    // Setting up the stream is part of each iteration.
    if (inflateInit2(&zs, -15) != Z_OK) state.SkipWithError("inflateInit2 failed");
    // Skips the ten bytes of a gzip header without optional fields. The cast is needed because
    // next_in is not a pointer to const by default.
    zs.next_in = const_cast<Bytef*>(member.data() + 10);
    // The 18 bytes left out are the ten of the header and the eight of the trailer, which holds
    // the CRC and the length.
    zs.avail_in = static_cast<uInt>(member.size() - 18);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(n);
    // The output has room for all n bytes, so one call with Z_FINISH can reach the end of the
    // stream; any other result counts as an error.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&zs);
    benchmark::ClobberMemory();
  }
  Done(state, n);
}

// --- LZO ------------------------------------------------------------------

void BM_LzoDecompress(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& payload = LzoPayload(n);
  Bytes out(n);
  for (auto _ : state) {
    int32_t produced = 0;
    // The payload goes in with its four-byte length, while the liblzo2 benchmark passes only the
    // data behind it.
    if (!veltroy::LzoDecompress(payload.data(), static_cast<int32_t>(payload.size()), out.data(),
                                static_cast<int32_t>(n), produced))
      state.SkipWithError("LzoDecompress failed");
    benchmark::ClobberMemory();
  }
  Done(state, n);
}

void BM_Lzo2DecompressSafe(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& payload = LzoPayload(n);
  Bytes out(n);
  for (auto _ : state) {
    // Capacity on the way in and decoded length on the way out, so it is reset for each call.
    // Comparing it with n afterwards also catches a short result.
    lzo_uint produced = n;
    if (lzo1x_decompress_safe(payload.data() + 4, payload.size() - 4, out.data(), &produced, nullptr) != LZO_E_OK ||
        produced != n)
      state.SkipWithError("lzo1x_decompress_safe failed");
    benchmark::ClobberMemory();
  }
  Done(state, n);
}

void BM_LzoCompress(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& in = TextData(n);
  Bytes out(veltroy::LzoCompressBound(n));
  size_t nOut = 0;
  for (auto _ : state) {
    nOut = veltroy::LzoCompress(in.data(), n, out.data(), out.size());
    if (nOut == 0) state.SkipWithError("LzoCompress failed");
    benchmark::ClobberMemory();
  }
  // Compressed size over original size, so smaller is better: 0.40 means 40 percent is left. Both
  // LZO encoders report it, so that speed can be weighed against output size.
  state.counters["ratio"] = static_cast<double>(nOut) / static_cast<double>(n);
  Done(state, n);
}

void BM_Lzo2Compress1(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes& in = TextData(n);
  Bytes out(n + n / 16 + 64 + 3);
  // The work memory is allocated once, outside the loop, so the allocation is not timed.
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint nOut = 0;
  for (auto _ : state) {
    if (lzo1x_1_compress(in.data(), n, out.data(), &nOut, work.data()) != LZO_E_OK)
      state.SkipWithError("lzo1x_1_compress failed");
    benchmark::ClobberMemory();
  }
  state.counters["ratio"] = static_cast<double>(nOut) / static_cast<double>(n);
  Done(state, n);
}

constexpr int64_t kMiB = 1 << 20;

#define CODEC_BENCH(fn) BENCHMARK(fn)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime()
CODEC_BENCH(BM_Md5Digest);
CODEC_BENCH(BM_OpenSslMd5);
CODEC_BENCH(BM_PayloadEncipher);
CODEC_BENCH(BM_PayloadDecipher);
CODEC_BENCH(BM_GcryptIdeaCbcEncrypt);
CODEC_BENCH(BM_GcryptIdeaCbcDecrypt);
// The same two deciphers timed by the CPU seconds of the whole process (all
// the work pool's threads; the peer uses one): bytes per CPU second.
#define CPU_BENCH(fn) \
  BENCHMARK(fn)->Name(#fn "Cpu")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()
CPU_BENCH(BM_PayloadDecipher);
CPU_BENCH(BM_GcryptIdeaCbcDecrypt);
CODEC_BENCH(BM_GzipCompress);
CODEC_BENCH(BM_GzipDecompress);
CODEC_BENCH(BM_RawInflateOneCall);
CODEC_BENCH(BM_LzoDecompress);
CODEC_BENCH(BM_Lzo2DecompressSafe);
CODEC_BENCH(BM_LzoCompress);
CODEC_BENCH(BM_Lzo2Compress1);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be a global function.
BENCHMARK_MAIN();
