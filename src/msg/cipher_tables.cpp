// The cipher's tables: the defaults, their checks and text forms, and their
// preparation into word lookups and subkey offsets.

#include <cstdio>
#include <new>

#include "msg/cipher.h"
#include "msg/cipher_detail.h"

namespace veltroy {

using namespace cipher_detail;

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// static_assert on SubstTable ensures that this pair passes CheckCipherTables.
const CipherTables& DefaultCipherTables() {
  static const CipherTables kDefault{SubstTable, kDefaultOffsets};
  return kDefault;
}

bool CheckCipherTables(const CipherTables& t, std::string* pWhy) {
  // 256 entries drawn from 256 values: if none repeats, every value occurs, so this single pass
  // proves a permutation. The offsets go unchecked because OffsetPos wraps any six bytes into
  // table positions.
  bool seen[256] = {};
  for (int x = 0; x < 256; ++x) {
    const uint8_t v = t.subst[x];
    if (seen[v]) {
      if (pWhy) {
        char sz[96];
        std::snprintf(sz, sizeof sz, "cipher.subst is not a permutation: %02X appears twice (again at entry %d)", v, x);
        *pWhy = sz;
      }
      return false;
    }
    seen[v] = true;
  }
  return true;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseCipherSubst(const std::string& strText, std::array<uint8_t, 256>& subst, std::string* pWhy) {
  auto fail = [&](const std::string& s) {
    if (pWhy) *pWhy = s;
    return false;
  };
  if (strText.size() != 512)
    return fail("cipher.subst must be 512 hex digits (SubstTable[0] to [255]), not " + std::to_string(strText.size()) +
                " characters");
  // Filled apart from subst, so a failure at any entry leaves the caller's table as it was.
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < 256; ++i) {
    const int hi = HexDigit(strText[2 * i]), lo = HexDigit(strText[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("cipher.subst: entry " + std::to_string(i) + " is not a hex byte");
    t[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The offsets are zero only to complete the struct. On a repeated value the check itself writes
  // *pWhy.
  CipherTables check{t, {}};
  if (!CheckCipherTables(check, pWhy)) return false;
  subst = t;
  return true;
}

bool ParseCipherOffsets(const std::string& strText, std::array<uint8_t, 6>& offsets, std::string* pWhy) {
  std::array<uint8_t, 6> v{};
  size_t n = 0, pos = 0;
  // Empty text still yields one empty item, which is rejected as item 1.
  for (;;) {
    const size_t comma = strText.find(',', pos);
    std::string item = strText.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    // A bare "0x" keeps its prefix and then fails on the x; "0x3B" becomes "3B", giving 3 * 16 +
    // 11 = 59.
    if (item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) item.erase(0, 2);
    int value = 0;
    bool ok = !item.empty() && item.size() <= 2;
    for (char c : item) {
      const int d = HexDigit(c);
      if (d < 0) ok = false;
      value = value * 16 + (d < 0 ? 0 : d);
    }
    // The count is tested before the store below, so a seventh item, even the empty one after a
    // trailing comma, never writes past v.
    if (!ok || n >= v.size()) {
      if (pWhy)
        *pWhy = n >= v.size() ? "cipher.offsets must hold six hex bytes separated by commas, not more"
                              : "cipher.offsets: item " + std::to_string(n + 1) + " is not a hex byte";
      return false;
    }
    v[n++] = static_cast<uint8_t>(value);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (n != v.size()) {
    if (pWhy) *pWhy = "cipher.offsets must hold six hex bytes separated by commas, not " + std::to_string(n);
    return false;
  }
  offsets = v;
  return true;
}

std::string FormatCipherSubst(const std::array<uint8_t, 256>& subst) {
  std::string s;
  char sz[3];
  for (uint8_t b : subst) {
    std::snprintf(sz, sizeof sz, "%02X", b);
    s += sz;
  }
  return s;
}

std::string FormatCipherOffsets(const std::array<uint8_t, 6>& offsets) {
  std::string s;
  char sz[4];
  for (size_t i = 0; i < offsets.size(); ++i) {
    std::snprintf(sz, sizeof sz, "%02X", offsets[i]);
    // The defaults come out as 3B,25,05,C4,3B,07, which ParseCipherOffsets reads back.
    if (i) s += ',';
    s += sz;
  }
  return s;
}

CCipherTables::CCipherTables(const CipherTables& t) : settings(t) {
  std::array<uint8_t, 256> invTable{};
  // Relies on a permutation: a repeated value would overwrite one entry and leave another at 0.
  for (int x = 0; x < 256; ++x) invTable[t.subst[x]] = static_cast<uint8_t>(x);
  // The second half repeats the first, so a carry out of 16 bits drops out of the lookup: the sum
  // 0x12345 indexes hi[0x123], equal to hi[0x23].
  for (int i = 0; i < 512; ++i) {
    sub.hi[i] = static_cast<uint32_t>(t.subst[i & 0xFF]) << 8;
    inv.hi[i] = static_cast<uint32_t>(invTable[i & 0xFF]) << 8;
  }
  for (int i = 0; i < 256; ++i) {
    sub.lo[i] = t.subst[i];
    inv.lo[i] = invTable[i];
    invWord.hi[i] = static_cast<uint16_t>(invTable[i] << 8);
    invWord.lo[i] = invTable[i];
  }
  // For column 1, row 2 of the defaults, the high position is 59 + 37 + 10 = 106. BuildSubkeys
  // adds these offsets to the key words.
  for (int c = 0; c < kColumns; ++c)
    for (int r = 0; r < kRows; ++r) offset[c][r] = SubkeyOffset(t, c, r);
}

// Null means either invalid settings or no memory; the caller cannot tell which, and must run
// CheckCipherTables for the reason.
std::shared_ptr<const CCipherTables> MakeCipherTables(const CipherTables& t) {
  if (!CheckCipherTables(t)) return nullptr;
  try {
    return std::make_shared<const CCipherTables>(t);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace veltroy
