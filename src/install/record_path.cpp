#include "install/record_path.h"

#include "platform/codepage.h"

namespace veltroy {

namespace {

constexpr const char kRootMarker[] = "$ROOT$\\";
constexpr size_t kRootMarkerLen = sizeof(kRootMarker) - 1;

std::string Slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Segments of a '/' path below strInstallDir, or nullopt when it is not below.
std::optional<RelPath> Below(const std::string& strPath, const std::string& strInstallDir) {
  if (strInstallDir.empty() || strPath.compare(0, strInstallDir.size(), strInstallDir) != 0) return std::nullopt;
  RelPath segs;
  size_t pos = strInstallDir.size();
  while (pos <= strPath.size()) {
    size_t next = strPath.find('/', pos);
    if (next == std::string::npos) next = strPath.size();
    std::string seg = strPath.substr(pos, next - pos);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") segs.push_back(std::move(seg));
    pos = next + 1;
  }
  return segs;
}

}  // namespace

std::string JoinRelPath(const RelPath& path) {
  std::string out;
  for (const auto& seg : path) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::optional<std::string> ExpandRootText(const std::string& strDirGbk, const std::string& strInstallDir) {
  // Convert before anything else: a GBK trail byte may equal '\' or a letter.
  std::string text;
  if (!GbkToUtf8(strDirGbk, text)) return std::nullopt;
  // The marker is found in any case; the rest keeps the server's case.
  std::string upper = text;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = upper.find(kRootMarker, pos);
    if (hit == std::string::npos) break;
    out += Slashes(text.substr(pos, hit - pos));
    out += strInstallDir;
    pos = hit + kRootMarkerLen;
  }
  out += Slashes(text.substr(pos));
  return out;
}

std::optional<RelPath> ResolveRecordPath(const std::string& strDirGbk, const std::string& strNameGbk,
                                         const std::string& strInstallDir) {
  auto dir = ExpandRootText(strDirGbk, strInstallDir);
  std::string name;
  if (!dir || !GbkToUtf8(strNameGbk, name) || name.empty()) return std::nullopt;
  auto rel = Below(*dir + Slashes(name), strInstallDir);
  if (!rel || rel->empty()) return std::nullopt;
  // A name that ends in a separator names a directory, not a file.
  if (name.back() == '\\' || name.back() == '/') return std::nullopt;
  return rel;
}

std::optional<RelPath> ResolveManagedDir(const std::string& strDirGbk, const std::string& strInstallDir) {
  auto dir = ExpandRootText(strDirGbk, strInstallDir);
  if (!dir) return std::nullopt;
  return Below(*dir, strInstallDir);
}

}  // namespace veltroy
