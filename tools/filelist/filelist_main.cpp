// veltroy-filelist FILE [--json]: prints the entries of an installed
// Plugins/filelist.dat (name, listValue, listBytes) and whether its digest
// matches. Names are shown in UTF-8 (they are stored in GBK).
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/command_line.h"
#include "install/filelist.h"
#include "platform/codepage.h"

namespace {

// Writes the high nibble of each byte first, so 0x3f becomes "3f" and the 16 bytes always give 32
// lowercase characters.
std::string Hex(const std::array<uint8_t, 16>& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// When the conversion fails, the stored bytes come back unchanged, so the entry is still listed
// instead of being dropped.
std::string ShownName(const std::string& gbk) {
  std::string utf8;
  return veltroy::GbkToUtf8(gbk, utf8) ? utf8 : gbk;
}

// Returns the string with its surrounding quotes. The loop variable is unsigned on purpose: where
// char is signed, UTF-8 bytes from 0x80 up would be negative, pass the test for control characters
// and be escaped one by one. As written, they are copied through intact.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"veltroy-filelist: decodes an installed Plugins/filelist.dat", "veltroy-filelist"};
  std::string strFile;
  bool bJson = false;
  cli.add_option("FILE", strFile, "the filelist.dat to read")->required();
  cli.add_flag("--json", bJson, "print one JSON object (for scripts)");
  veltroy::cli::Describe(cli, "veltroy-filelist",
                         {{0, "the file list is intact (also after --help and --version)"},
                          {1, "FILE is not an encoded file list, is cut short, or its digest or length is wrong"},
                          {veltroy::cli::kExitUsage, "the command line was not understood, or FILE cannot be read"}});
  if (auto nExit = veltroy::cli::Parse(cli, argc, argv)) return *nExit;

  // Binary mode keeps Windows from translating line ends or stopping at a 0x1A byte, either of
  // which would alter the encoded data.
  std::ifstream in(strFile, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "veltroy-filelist: cannot open %s: %s\n", strFile.c_str(), std::strerror(errno));
    return veltroy::cli::kExitUsage;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto plain = veltroy::DecodeFileListBytes(raw.data(), raw.size());
  if (!plain) {
    std::fprintf(stderr, "veltroy-filelist: %s is not an encoded file list (odd length or a foreign word)\n",
                 strFile.c_str());
    return 1;
  }
  auto list = veltroy::ParseFileListPlain(*plain);
  if (!list) {
    std::fprintf(stderr, "veltroy-filelist: %s is shorter than the entries it announces\n", strFile.c_str());
    return 1;
  }
  // A wrong digest or length does not stop the run: the entries are still printed, and only the
  // reported status and the exit code change.
  const bool bOk = list->bDigestMatches && list->bLengthMatches;
  if (bJson) {
    std::string out = "{\"file\":" + JsonString(strFile) + ",\"count\":" + std::to_string(list->nCount) +
                      ",\"length_ok\":" + (list->bLengthMatches ? "true" : "false") +
                      ",\"digest_ok\":" + (list->bDigestMatches ? "true" : "false") + ",\"entries\":[";
    for (size_t i = 0; i < list->entries.size(); ++i) {
      const auto& e = list->entries[i];
      // The separator goes before each entry except the first. Wrapping it in std::string is
      // needed because two character pointers cannot be added.
      out += std::string(i ? "," : "") + "{\"name\":" + JsonString(ShownName(e.strName)) +
             ",\"listValue\":" + std::to_string(e.nListValue) + ",\"listBytes\":\"" + Hex(e.listBytes) + "\"}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
  } else {
    std::printf("%s: %u entries, digest %s%s\n", strFile.c_str(), list->nCount,
                list->bDigestMatches ? "ok" : "MISMATCH", list->bLengthMatches ? "" : ", length field wrong");
    for (const auto& e : list->entries)
      std::printf("  %-40s %10u  %s\n", ShownName(e.strName).c_str(), e.nListValue, Hex(e.listBytes).c_str());
  }
  // Both output forms share this result, so scripts can rely on the exit code with or without
  // --json.
  return bOk ? 0 : 1;
}
