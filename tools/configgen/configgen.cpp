// veltroy-configgen FILE OUT.cpp
//
// Reads a build-configuration file and writes the C++ table that the
// installer links. Blank lines and lines starting with '#' are skipped; every
// other line is KEY=VALUE, where KEY is an entry number (101, 103, 112..124)
// or a named constant, and VALUE is everything after the first '=', verbatim.
// Any malformed line or unknown key fails with FILE:LINE: reason, and so
// does a cipher table that is not a permutation.
//
// veltroy-configgen FILE OUT.cpp OUT.rc also writes the Windows version
// resource (VERSIONINFO) of the installer from the version.* keys.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "msg/cipher.h"
#include "net/rate_limit.h"

namespace {

const std::set<std::string> kNamed = {"fallback.unicom", "fallback.telecom",  "fallback.other",   "stats.host",
                                      "cipher.key",      "stats.failures",    "trust.public-key", "install.durable",
                                      "trust.root-keys", "trust.threshold",   "version.number",   "version.product",
                                      "version.company", "version.copyright", "web.groups",       "net.limit-rate"};
// Named constants that may be left out, and what they then read as: without
// trust.public-key the installer checks no signature; version.product
// defaults to the product's display name (entry 115).
const std::map<std::string, std::string> kOptional = {
    {"stats.failures", "0"},   {"trust.public-key", ""},      {"install.durable", "0"}, {"trust.root-keys", ""},
    {"trust.threshold", "1"},  {"version.number", "1.0.0.0"}, {"version.product", ""},  {"version.company", ""},
    {"version.copyright", ""}, {"web.groups", "13,15"},       {"net.limit-rate", ""}};
// The longest text of a version resource's string (Windows shows them in a
// file's properties; longer ones are cut there).
constexpr size_t kMaxVersionText = 256;

// "a.b.c.d" with one to four decimal parts, each 0..65535; the four parts
// (missing ones 0) in parts.
bool ParseVersion(const std::string& s, unsigned parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = s.find('.', pos);
    const std::string p = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long n = std::stoul(p);
    if (n > 65535) return false;
    parts[i] = static_cast<unsigned>(n);
    if (dot == std::string::npos) return true;
    pos = dot + 1;
  }
  return false;
}

// A text of the version resource: valid UTF-8 without control characters.
bool IsVersionText(const std::string& s) {
  if (s.size() > kMaxVersionText) return false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || c < 0x20 || c == 0x7f) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A resource-script string literal (UTF-8; the script is compiled as code
// page 65001): quotes doubled, backslashes escaped.
std::string RcLiteral(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"')
      out += "\"\"";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out + "\"";
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Writes text to path through a temporary file moved into place.
bool WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o) {
      std::cerr << path << ": cannot write\n";
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << path << ": cannot rename into place\n";
    return false;
  }
  return true;
}
// The cipher's tables, which may be left out too: they default to the ones
// every earlier build used.
const std::set<std::string> kCipherTables = {"cipher.subst", "cipher.offsets"};

// "hex64" or "hex64,hex64,...", blanks around the commas allowed.
// Group ids separated by commas (unsigned 32-bit decimals), or nothing.
bool IsGroupList(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t nEnd = std::min(s.find(',', i), s.size());
    const std::string strId = s.substr(i, nEnd - i);
    if (strId.empty() || strId.size() > 10 || strId.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(strId) > 0xFFFFFFFFull)
      return false;
    if (nEnd == s.size()) return true;
    i = nEnd + 1;
    if (i == s.size()) return false;  // a trailing comma
  }
  return true;
}

bool IsPublicKeyList(const std::string& s) {
  size_t pos = 0;
  for (;;) {
    const size_t comma = s.find(',', pos);
    std::string key = s.substr(pos, comma == std::string::npos ? comma : comma - pos);
    const size_t b = key.find_first_not_of(" \t"), e = key.find_last_not_of(" \t");
    key = b == std::string::npos ? "" : key.substr(b, e - b + 1);
    if (key.size() != 64 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    if (comma == std::string::npos) return true;
    pos = comma + 1;
  }
}

bool IsEntryNumber(const std::string& key) {
  if (key == "101" || key == "103") return true;
  if (key.size() != 3 || key.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(key);
  return n >= 112 && n <= 124;
}

// A C++ string literal holding the bytes of s exactly.
std::string Literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool IsDottedIpv4(const std::string& s) {
  int parts = 0;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t dot = s.find('.', pos);
    std::string p = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: veltroy-configgen FILE OUT.cpp [OUT.rc]\n";
    return 2;
  }
  const std::string file = argv[1];
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << file << ": cannot open the build-configuration file\n";
    return 1;
  }
  std::map<int, std::string> entries;
  std::map<std::string, std::string> named;
  veltroy::CipherTables tables = veltroy::DefaultCipherTables();
  std::string line;
  int lineNo = 0;
  bool ok = true;
  auto fail = [&](const std::string& why) {
    std::cerr << file << ":" << lineNo << ": " << why << "\n";
    ok = false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      fail("expected KEY=VALUE");
      continue;
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (IsEntryNumber(key)) {
      int id = std::stoi(key);
      if (entries.count(id)) fail("entry " + key + " is given twice");
      entries[id] = value;
    } else if (kCipherTables.count(key)) {
      if (named.count(key)) fail(key + " is given twice");
      std::string why;
      const bool good = key == "cipher.subst" ? veltroy::ParseCipherSubst(value, tables.subst, &why)
                                              : veltroy::ParseCipherOffsets(value, tables.offsets, &why);
      if (!good) {
        fail(why);
        continue;
      }
      named[key] = value;
    } else if (kNamed.count(key) || kOptional.count(key)) {
      if (named.count(key)) fail(key + " is given twice");
      if (key == "cipher.key") {
        if (value.size() != 32 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          fail("cipher.key must be 32 hex digits");
          continue;
        }
      } else if (key.rfind("fallback.", 0) == 0 && !IsDottedIpv4(value)) {
        fail(key + " must be a dotted IPv4 address");
        continue;
      } else if (key == "trust.public-key" && !IsPublicKeyList(value)) {
        fail("trust.public-key must be 64 hex digits, or several separated by commas");
        continue;
      } else if (key == "trust.root-keys" && !IsPublicKeyList(value)) {
        fail("trust.root-keys must be 64 hex digits, or several separated by commas (what keygen --root printed)");
        continue;
      } else if (key == "trust.threshold" &&
                 (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos ||
                  std::stoi(value) < 1)) {
        fail("trust.threshold must be a number from 1 to the number of trust.root-keys");
        continue;
      } else if (key == "web.groups" && !IsGroupList(value)) {
        fail("web.groups must be group ids separated by commas, e.g. 13,15 (or nothing: no group reports)");
        continue;
      } else if ((key == "stats.failures" || key == "install.durable") && value != "0" && value != "1") {
        fail(key + " must be 0 or 1");
        continue;
      } else if (key == "net.limit-rate" && !value.empty()) {
        uint64_t nRate = 0;
        std::string why;
        if (!veltroy::ParseRate(value, nRate, why)) {
          fail("net.limit-rate: " + why);
          continue;
        }
      } else if (key == "stats.host" && value.empty()) {
        fail("stats.host must not be empty");
        continue;
      } else if (key == "version.number") {
        unsigned parts[4];
        if (!ParseVersion(value, parts)) {
          fail("version.number must be one to four numbers 0 to 65535 separated by dots, e.g. 1.2.0.7");
          continue;
        }
      } else if (key.rfind("version.", 0) == 0 && !IsVersionText(value)) {
        fail(key + " must be UTF-8 text without control characters, at most " + std::to_string(kMaxVersionText) +
             " bytes");
        continue;
      }
      named[key] = value;
    } else {
      fail("unknown key '" + key +
           "' (expected 101, 103, 112 to 124, or one of fallback.unicom, "
           "fallback.telecom, fallback.other, stats.host, stats.failures, cipher.key, cipher.subst, "
           "cipher.offsets, trust.public-key, trust.root-keys, trust.threshold, install.durable, version.number, "
           "version.product, version.company, version.copyright, web.groups, net.limit-rate)");
    }
  }
  for (const auto& k : kNamed) {
    if (ok && !named.count(k) && kOptional.count(k)) named[k] = kOptional.at(k);
    if (ok && !named.count(k)) {
      lineNo = 0;
      fail("the named constant " + k + " is missing");
    }
  }
  if (ok) {
    // k of n: the threshold needs roots, and no more than there are.
    const std::string& roots = named["trust.root-keys"];
    const size_t nRoots = roots.empty() ? 0 : 1 + std::count(roots.begin(), roots.end(), ',');
    const int nThreshold = std::stoi(named["trust.threshold"]);
    lineNo = 0;
    if (nRoots == 0 && named["trust.threshold"] != "1")
      fail("trust.threshold needs trust.root-keys (the root keys a release key's certificate is signed by)");
    else if (nRoots > 0 && static_cast<size_t>(nThreshold) > nRoots)
      fail("trust.threshold is " + std::to_string(nThreshold) + " but trust.root-keys has only " +
           std::to_string(nRoots) + " key(s)");
  }
  if (!ok) return 1;
  if (named["version.product"].empty()) named["version.product"] = Trimmed(entries.count(115) ? entries[115] : "");
  // A maker who picks a group that does not report hears of it.
  if (entries.count(113)) {
    std::string strGroup = entries[113];
    while (!strGroup.empty() && std::isspace(static_cast<unsigned char>(strGroup.back()))) strGroup.pop_back();
    while (!strGroup.empty() && std::isspace(static_cast<unsigned char>(strGroup.front()))) strGroup.erase(0, 1);
    const std::string strList = "," + named["web.groups"] + ",";
    if (strList.find("," + strGroup + ",") == std::string::npos)
      std::cerr << file << ": note: group " << strGroup << " is not in web.groups (" << named["web.groups"]
                << "): its installers send no step reports and show no web panel\n";
  }

  std::ostringstream out;
  out << "// Generated by veltroy-configgen from " << file << ". Do not edit.\n"
      << "#include \"app/build_config.h\"\n\nnamespace veltroy {\nnamespace {\n"
      << "const BuildConfigEntry kEntries[] = {\n";
  for (const auto& [id, value] : entries) out << "    {" << id << ", " << Literal(value) << "},\n";
  out << "    {0, nullptr}};\n";
  out << "const BuildConstants kConstants = {\n"
      << "    " << Literal(named["fallback.unicom"]) << ",\n"
      << "    " << Literal(named["fallback.telecom"]) << ",\n"
      << "    " << Literal(named["fallback.other"]) << ",\n"
      << "    " << Literal(named["stats.host"]) << ",\n    {{";
  const std::string& hex = named["cipher.key"];
  for (size_t i = 0; i < 16; ++i) out << (i ? ", " : "") << "0x" << hex.substr(2 * i, 2);
  out << "}},\n    " << Literal(file) << ",\n    {{{";
  for (size_t i = 0; i < tables.subst.size(); ++i)
    out << (i ? (i % 16 ? ", " : ",\n      ") : "") << int(tables.subst[i]);
  out << "}}, {{";
  for (size_t i = 0; i < tables.offsets.size(); ++i) out << (i ? ", " : "") << int(tables.offsets[i]);
  out << "}}},\n    " << (named["stats.failures"] == "1" ? "true" : "false") << ",\n    "
      << Literal(named["trust.public-key"]) << ",\n    " << (named["install.durable"] == "1" ? "true" : "false")
      << ",\n    " << Literal(named["trust.root-keys"]) << ",\n    " << named["trust.threshold"] << "u"
      << ",\n    " << Literal(named["version.number"]) << ",\n    " << Literal(named["version.product"]) << ",\n    "
      << Literal(named["version.company"]) << ",\n    " << Literal(named["version.copyright"]) << ",\n    "
      << Literal(named["web.groups"]) << ",\n    " << Literal(named["net.limit-rate"]) << "};\n}  // namespace\n\n"
      << "const char* BuildConfigRaw(int nId) {\n"
      << "  for (const auto& e : kEntries)\n"
      << "    if (e.pszValue && e.nId == nId) return e.pszValue;\n"
      << "  return nullptr;\n}\n\n"
      << "const BuildConstants& GetBuildConstants() { return kConstants; }\n\n}  // namespace veltroy\n";

  if (!WriteFile(argv[2], out.str())) return 1;
  if (argc == 4) {
    unsigned v[4];
    ParseVersion(named["version.number"], v);
    const std::string comma =
        std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," + std::to_string(v[3]);
    const std::string dotted =
        std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
    std::ostringstream rc;
    rc << "// Generated by veltroy-configgen from " << file << ". Do not edit.\n"
       << "#pragma code_page(65001)\n#include <winver.h>\n\n"
       << "1 VERSIONINFO\nFILEVERSION " << comma << "\nPRODUCTVERSION " << comma
       << "\nFILEFLAGSMASK 0x3fL\nFILEFLAGS 0x0L\nFILEOS VOS_NT_WINDOWS32\nFILETYPE VFT_APP\nFILESUBTYPE 0x0L\n"
       << "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"080404b0\"\n    BEGIN\n";
    const std::pair<const char*, std::string> strings[] = {{"CompanyName", named["version.company"]},
                                                           {"FileDescription", named["version.product"] + " 安装程序"},
                                                           {"FileVersion", dotted},
                                                           {"InternalName", "veltroy-setup"},
                                                           {"LegalCopyright", named["version.copyright"]},
                                                           {"OriginalFilename", "veltroy-setup.exe"},
                                                           {"ProductName", named["version.product"]},
                                                           {"ProductVersion", dotted}};
    for (const auto& [name, value] : strings) rc << "      VALUE \"" << name << "\", " << RcLiteral(value) << "\n";
    rc << "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x804, 1200\n  END\nEND\n";
    if (!WriteFile(argv[3], rc.str())) return 1;
  }
  return 0;
}
