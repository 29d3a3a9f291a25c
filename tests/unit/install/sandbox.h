// A temporary directory for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace veltroy::test {

// Owns one directory from construction to destruction, so it must outlive whatever still works in
// it.
class CSandbox {
 public:
  CSandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltroy-install-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, so m_root is taken from the
    // buffer afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    m_root = tmpl;
  }
  ~CSandbox() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  // With a trailing '/'.
  std::string Dir() const { return m_root.string() + "/"; }
  std::string Path(const std::string& rel) const { return (m_root / rel).string(); }
  void Write(const std::string& rel, const std::string& text) const {
    auto p = m_root / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file also reads as "", so use Exists to tell the two apart.
  std::string Read(const std::string& rel) const {
    std::ifstream in(m_root / rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    // lstat looks at the link itself, so a dangling link exists too.
    struct stat st {};
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }

 private:
  std::filesystem::path m_root;
};

}  // namespace veltroy::test
