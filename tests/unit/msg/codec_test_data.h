// Test inputs for the codec tests: text-like data that compresses the way
// payloads do, and random bytes that do not compress.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace veltroy::testdata {

inline std::vector<uint8_t> Random(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline std::vector<uint8_t> Text(size_t n, uint32_t seed = 1) {
  static const char* const kWords[] = {"install", "file", "server", "carrier", "directory", "progress", "list",
                                       "frame",   "the",  "of",     "and",     "setup",     "payload",  "0x1F"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(n + 16);
  while (v.size() < n) {
    const std::string w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    v.insert(v.end(), w.begin(), w.end());
    v.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  v.resize(n);
  return v;
}

}  // namespace veltroy::testdata
