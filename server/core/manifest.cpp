/*
 * Turns manifest text into a ReleaseSpec and writes a ReleaseSpec back as text. LoadManifest reads
 * the file and passes its text, with the manifest's directory as base, to ParseManifest. That
 * parses the TOML, settles the root directory, then walks the sections one after another through
 * EachEntry, which wraps each table in a CEntry for key checks and typed reads. The first failure
 * ends the walk, and its message travels up in strError, gaining the file name in LoadManifest.
 * FormatManifest goes the other way and emits only forms that the parser accepts.
 */
#include "manifest.h"

#include <filesystem>
#include <limits>
#include <sstream>

// Has to come before the include: it makes toml::parse return a result that may hold an error,
// which ParseManifest tests, instead of throwing.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "platform/codepage.h"

namespace veltroy::server {

namespace fs = std::filesystem;

namespace {

// A new section must be added here as well as parsed below, or ParseManifest refuses any manifest
// that uses it.
const char* const kKnownTop[] = {"root", "group", "product", "file", "dir", "extra"};

// Two digits make one byte, high half first, in either case: "1aF0" gives 0x1A, 0xF0. An empty
// string succeeds with no bytes. After a bad digit, out still holds the bytes decoded before it,
// so use it only on true.
bool HexToBytes(const std::string& strHex, std::vector<uint8_t>& out) {
  if (strHex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < strHex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(strHex[i]), lo = nib(strHex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Reads the entries of one [[section]] with a fixed set of keys.
class CEntry {
 public:
  // Keeps a reference to the table, so an entry must not outlive the parsed document.
  CEntry(const toml::table& t, std::string strWhere) : m_t(t), m_strWhere(std::move(strWhere)) {}

  // Each section calls this before reading values, so a misspelt optional key is reported instead
  // of silently taking its default.
  bool CheckKeys(std::initializer_list<const char*> keys, std::string& strError) const {
    for (const auto& [k, v] : m_t) {
      bool bKnown = false;
      for (const char* psz : keys) bKnown = bKnown || k.str() == psz;
      if (!bKnown) {
        strError = Where(v) + ": unknown key \"" + std::string(k.str()) + "\"";
        return false;
      }
    }
    return true;
  }

  // bRequired: a missing key is an error; otherwise out is left alone.
  bool U32(const char* pszKey, bool bRequired, std::optional<uint32_t>& out, std::string& strError) const {
    const toml::node* n = m_t.get(pszKey);
    if (!n) {
      if (bRequired) strError = m_strWhere + ": \"" + pszKey + "\" is missing";
      return !bRequired;
    }
    const auto v = n->value<int64_t>();
    // value<int64_t>() can convert other kinds, such as a float with a whole value, so
    // is_integer() is what insists on an integer. Reading 64 signed bits lets -1 and 4294967296 be
    // seen as out of range rather than wrapping.
    if (!n->is_integer() || !v || *v < 0 || *v > std::numeric_limits<uint32_t>::max()) {
      strError = Where(*n) + ": \"" + pszKey + "\" must be an integer from 0 to 4294967295";
      return false;
    }
    out = static_cast<uint32_t>(*v);
    return true;
  }
  // The form for required keys. The optional is filled whenever the call above it returns true, so
  // it can be dereferenced; out stays unchanged on failure.
  bool U32(const char* pszKey, uint32_t& out, std::string& strError) const {
    std::optional<uint32_t> v;
    if (!U32(pszKey, true, v, strError)) return false;
    out = *v;
    return true;
  }
  bool Text(const char* pszKey, bool bRequired, std::optional<std::string>& out, std::string& strError) const {
    const toml::node* n = m_t.get(pszKey);
    if (!n) {
      if (bRequired) strError = m_strWhere + ": \"" + pszKey + "\" is missing";
      return !bRequired;
    }
    if (!n->is_string()) {
      strError = Where(*n) + ": \"" + pszKey + "\" must be a string";
      return false;
    }
    // The dereference relies on the is_string() test above; the text is copied so that it does not
    // depend on the document.
    out = std::string(*n->value<std::string_view>());
    return true;
  }
  std::string Where(const toml::node& n) const {
    const auto& src = n.source();
    // A node without a known position converts to false here, and the message then names only the
    // section and entry.
    return src.begin ? m_strWhere + " (line " + std::to_string(src.begin.line) + ")" : m_strWhere;
  }
  std::string Where() const {
    const auto& src = m_t.source();
    return src.begin ? m_strWhere + " (line " + std::to_string(src.begin.line) + ")" : m_strWhere;
  }

 private:
  const toml::table& m_t;
  std::string m_strWhere;
};

// Calls fn(entry) for each table of the array of tables "name".
template <typename Fn>
bool EachEntry(const toml::table& doc, const char* pszName, std::string& strError, Fn fn) {
  const toml::node* n = doc.get(pszName);
  // A section that is absent counts as success with no entries, so every section is optional.
  if (!n) return true;
  const toml::array* arr = n->as_array();
  if (!arr) {
    strError = std::string("\"") + pszName + "\" must be an array of tables ([[" + pszName + "]])";
    return false;
  }
  size_t i = 0;
  for (const toml::node& item : *arr) {
    // Counted before the type check, so messages number entries from 1: the first file is
    // "[[file]] 1".
    ++i;
    const toml::table* t = item.as_table();
    if (!t) {
      strError = std::string("[[") + pszName + "]] entry " + std::to_string(i) + " is not a table";
      return false;
    }
    CEntry e(*t, std::string("[[") + pszName + "]] " + std::to_string(i));
    // fn has already set strError when it returns false, and later entries are not visited.
    if (!fn(e)) return false;
  }
  return true;
}

// Literal TOML strings have no escapes, so a single quote or a control character forces the
// double-quoted form: a\b becomes 'a\b', while it's becomes "it's".
std::string Quote(const std::string& s) {
  // A literal string reads best for directory texts full of backslashes.
  bool bLiteral = s.find('\'') == std::string::npos;
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up could be negative and
  // pass for control characters.
  for (unsigned char c : s) bLiteral = bLiteral && c >= 0x20 && c != 0x7F;
  if (bLiteral) return "'" + s + "'";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char sz[8];
          std::snprintf(sz, sizeof sz, "\\u%04X", c);
          out += sz;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The inverse of HexToBytes: high half first, in lower case, so 0x1A gives "1a".
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace

// Entries are appended to spec as each one passes and nothing is cleared first. After a failure
// spec may therefore hold the entries accepted before it.
bool ParseManifest(const std::string& strText, const std::string& strBaseDir, ReleaseSpec& spec,
                   std::string& strError) {
  toml::parse_result res = toml::parse(strText);
  if (!res) {
    const auto& err = res.error();
    strError = "line " + std::to_string(err.source().begin.line) + ": " + std::string(err.description());
    return false;
  }
  const toml::table& doc = res.table();
  // Covers the top level only; keys inside an entry are left to CheckKeys.
  for (const auto& [k, v] : doc) {
    bool bKnown = false;
    for (const char* psz : kKnownTop) bKnown = bKnown || k.str() == psz;
    if (!bKnown) {
      strError = "unknown key \"" + std::string(k.str()) + "\" (line " + std::to_string(v.source().begin.line) + ")";
      return false;
    }
  }
  // An empty base means the current directory. With base "conf" and root "data", the source
  // "a.bin" becomes "conf/data/a.bin"; an absolute root replaces the base altogether.
  fs::path root = strBaseDir.empty() ? fs::path(".") : fs::path(strBaseDir);
  if (const toml::node* n = doc.get("root")) {
    if (!n->is_string()) {
      strError = "\"root\" must be a string";
      return false;
    }
    const fs::path r(std::string(*n->value<std::string_view>()));
    root = r.is_absolute() ? r : root / r;
  }

  bool bOk = EachEntry(doc, "group", strError, [&](const CEntry& e) {
    uint32_t nId = 0;
    if (!e.CheckKeys({"groupId"}, strError) || !e.U32("groupId", nId, strError)) return false;
    spec.groups.push_back(nId);
    return true;
  });
  // The short circuit skips later sections once one has failed, which keeps the first message in
  // strError.
  bOk = bOk && EachEntry(doc, "product", strError, [&](const CEntry& e) {
          ProductSpec p;
          if (!e.CheckKeys({"groupId", "productId"}, strError) || !e.U32("groupId", p.nGroupId, strError) ||
              !e.U32("productId", p.nProductId, strError))
            return false;
          spec.products.push_back(p);
          return true;
        });
  bOk = bOk && EachEntry(doc, "file", strError, [&](const CEntry& e) {
          FileSpec f;
          // Optionals tell a key that is absent from one given as zero or as an empty string.
          std::optional<std::string> source, dir, name, listBytes;
          std::optional<uint32_t> flags;
          if (!e.CheckKeys(
                  {"source", "dir", "name", "productId", "flags", "listValue", "listBytes", "fileId1", "fileId2"},
                  strError) ||
              !e.Text("source", true, source, strError) || !e.Text("dir", true, dir, strError) ||
              !e.Text("name", true, name, strError) || !e.U32("productId", f.nProductId, strError) ||
              !e.U32("flags", false, flags, strError) || !e.U32("listValue", false, f.listValue, strError) ||
              !e.Text("listBytes", false, listBytes, strError) || !e.U32("fileId1", false, f.fileId1, strError) ||
              !e.U32("fileId2", false, f.fileId2, strError))
            return false;
          // True when just one of the two ids is present; half a pair is refused.
          if (f.fileId1.has_value() != f.fileId2.has_value()) {
            strError = e.Where() + ": give both fileId1 and fileId2, or neither";
            return false;
          }
          if (listBytes) {
            std::vector<uint8_t> bytes;
            // An odd length, a bad digit and a wrong byte count share one message, since 16 bytes
            // are exactly 32 digits.
            if (!HexToBytes(*listBytes, bytes) || bytes.size() != 16) {
              strError = e.Where() + ": \"listBytes\" must be 32 hex digits";
              return false;
            }
            // Gives the optional a value first, because the copy below writes through it.
            f.listBytes.emplace();
            std::copy(bytes.begin(), bytes.end(), f.listBytes->begin());
          }
          const fs::path src(*source);
          f.strSource = (src.is_absolute() ? src : root / src).string();
          f.strDir = *dir;
          f.strName = *name;
          // Only flags gets a default here. listValue, listBytes and the ids stay unset when
          // absent, so later code can tell that they were not given.
          f.nFlags = flags.value_or(0);
          spec.files.push_back(std::move(f));
          return true;
        });
  bOk = bOk && EachEntry(doc, "dir", strError, [&](const CEntry& e) {
          DirSpec d;
          std::optional<std::string> dir;
          if (!e.CheckKeys({"groupId", "dir"}, strError) || !e.U32("groupId", d.nGroupId, strError) ||
              !e.Text("dir", true, dir, strError))
            return false;
          d.strDir = *dir;
          spec.dirs.push_back(std::move(d));
          return true;
        });
  bOk = bOk && EachEntry(doc, "extra", strError, [&](const CEntry& e) {
          std::optional<std::string> hex, text;
          if (!e.CheckKeys({"hex", "text"}, strError) || !e.Text("hex", false, hex, strError) ||
              !e.Text("text", false, text, strError))
            return false;
          // Equal means both or neither. An empty string counts as given, so hex = "" is accepted
          // and adds an extra of zero bytes.
          if (hex.has_value() == text.has_value()) {
            strError = e.Where() + ": give exactly one of \"hex\" and \"text\"";
            return false;
          }
          std::vector<uint8_t> bytes;
          if (hex && !HexToBytes(*hex, bytes)) {
            strError = e.Where() + ": \"hex\" must be pairs of hex digits";
            return false;
          }
          // TOML text is UTF-8, but the record is kept as GBK bytes. Text with a character that
          // GBK lacks is refused rather than altered.
          if (text) {
            std::string strGbk;
            if (!Utf8ToGbk(*text, strGbk)) {
              strError = e.Where() + ": \"text\" cannot be written in GBK (the installer's code page)";
              return false;
            }
            bytes.assign(strGbk.begin(), strGbk.end());
          }
          spec.extras.push_back(std::move(bytes));
          return true;
        });
  return bOk;
}

bool LoadManifest(const std::string& strPath, ReleaseSpec& spec, std::string& strError) {
  std::FILE* f = std::fopen(strPath.c_str(), "rb");
  if (!f) {
    strError = strPath + ": cannot open";
    return false;
  }
  std::string strText;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) strText.append(buf, n);
  // fread returns 0 both at the end and on an error, so the stream must be asked, and before
  // fclose ends its life.
  const bool bReadOk = !std::ferror(f);
  std::fclose(f);
  if (!bReadOk) {
    strError = strPath + ": cannot read";
    return false;
  }
  // Empty for a bare file name such as "release.toml", which ParseManifest takes as the current
  // directory.
  const std::string strBase = fs::path(strPath).parent_path().string();
  if (!ParseManifest(strText, strBase, spec, strError)) {
    strError = strPath + ": " + strError;
    return false;
  }
  return true;
}

// Optional fields are written only when set, so reading the text back leaves the others unset
// again.
std::string FormatManifest(const ReleaseSpec& spec) {
  std::ostringstream os;
  os << "# veltroy-server release manifest (docs/server.md). Sources are absolute here;\n"
        "# listValue, listBytes and the file ids default to size, MD5 and generated ids.\n";
  for (uint32_t g : spec.groups) os << "\n[[group]]\ngroupId = " << g << "\n";
  for (const auto& p : spec.products)
    os << "\n[[product]]\ngroupId = " << p.nGroupId << "\nproductId = " << p.nProductId << "\n";
  for (const auto& f : spec.files) {
    // Relative sources are resolved against the current directory, so the text can be saved
    // anywhere. lexically_normal() folds "." and ".." by text alone and does not resolve symbolic
    // links.
    os << "\n[[file]]\nsource = " << Quote(fs::absolute(f.strSource).lexically_normal().string())
       << "\ndir = " << Quote(f.strDir) << "\nname = " << Quote(f.strName) << "\nproductId = " << f.nProductId
       << "\nflags = " << f.nFlags << "\n";
    if (f.listValue) os << "listValue = " << *f.listValue << "\n";
    if (f.listBytes) os << "listBytes = \"" << Hex(f.listBytes->data(), 16) << "\"\n";
    // Written only as a pair, because ParseManifest refuses a single id.
    if (f.fileId1 && f.fileId2) os << "fileId1 = " << *f.fileId1 << "\nfileId2 = " << *f.fileId2 << "\n";
  }
  for (const auto& d : spec.dirs) os << "\n[[dir]]\ngroupId = " << d.nGroupId << "\ndir = " << Quote(d.strDir) << "\n";
  // spec holds only the bytes of an extra, so one that was read from "text" comes out as "hex"
  // with the same content.
  for (const auto& x : spec.extras) os << "\n[[extra]]\nhex = \"" << Hex(x.data(), x.size()) << "\"\n";
  return os.str();
}

}  // namespace veltroy::server
