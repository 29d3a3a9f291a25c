// A path below the install directory as its segments, and the case folding
// that compares names the way the product's home file systems do (case-blind
// for ASCII letters, case-preserving).
#pragma once

#include <string>
#include <vector>

namespace veltroy {

// Segments in UTF-8, never empty, never "." or "..".
using RelPath = std::vector<std::string>;

// ASCII letters A-Z lower-cased (UTF-8 multi-byte sequences are untouched).
inline std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

inline bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace veltroy
