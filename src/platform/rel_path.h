// A path below the install directory as its segments, and the case folding
// that compares names the way the product's home file systems do
// (case-blind, case-preserving).
#pragma once

#include <string>
#include <vector>

namespace veltroy {

// Segments in UTF-8, never empty, never "." or "..".
using RelPath = std::vector<std::string>;

// A name folded for comparing, as the product's home file systems compare
// names: ASCII letters, and the capitals of the other alphabets that the
// server's code page can carry (Greek, Cyrillic, full-width Latin, Roman
// numerals), lower-cased; every other byte unchanged. The folded text has
// the same length as the name.
inline std::string FoldCase(std::string text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    auto b = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    auto set = [&text](size_t k, unsigned v) { text[k] = static_cast<char>(v); };
    const unsigned c = b(i);
    if (c >= 'A' && c <= 'Z') {
      set(i, c - 'A' + 'a');
    } else if (c == 0xCE && i + 1 < n && b(i + 1) >= 0x91 && b(i + 1) <= 0xA9 && b(i + 1) != 0xA2) {
      // Greek U+0391..U+03A9 → U+03B1..U+03C9
      const unsigned t = b(i + 1);
      if (t <= 0x9F) {
        set(i + 1, t + 0x20);
      } else {
        set(i, 0xCF);
        set(i + 1, t - 0x20);
      }
      ++i;
    } else if (c == 0xD0 && i + 1 < n && ((b(i + 1) >= 0x90 && b(i + 1) <= 0xAF) || b(i + 1) == 0x81)) {
      // Cyrillic U+0410..U+042F → U+0430..U+044F, U+0401 → U+0451
      const unsigned t = b(i + 1);
      if (t == 0x81) {
        set(i, 0xD1);
        set(i + 1, 0x91);
      } else if (t <= 0x9F) {
        set(i + 1, t + 0x20);
      } else {
        set(i, 0xD1);
        set(i + 1, t - 0x20);
      }
      ++i;
    } else if (c == 0xEF && i + 2 < n && b(i + 1) == 0xBC && b(i + 2) >= 0xA1 && b(i + 2) <= 0xBA) {
      // Full-width U+FF21..U+FF3A → U+FF41..U+FF5A
      set(i + 1, 0xBD);
      set(i + 2, b(i + 2) - 0x20);
      i += 2;
    } else if (c == 0xE2 && i + 2 < n && b(i + 1) == 0x85 && b(i + 2) >= 0xA0 && b(i + 2) <= 0xAF) {
      // Roman numerals U+2160..U+216F → U+2170..U+217F
      set(i + 2, b(i + 2) + 0x10);
      i += 2;
    }
  }
  return text;
}

inline bool SameNameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && FoldCase(a) == FoldCase(b);
}

}  // namespace veltroy
