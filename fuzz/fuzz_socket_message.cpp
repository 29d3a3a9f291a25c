// The install session's OnSocketMessage on hostile replies. A silent window answers
// every box (Ignore on a file that cannot be saved), the client socket is
// attached to a socket pair whose far end is drained, and the install goes
// into a temporary directory holding a link to a directory next to it: after
// every input nothing may have appeared outside the install directory.
//
// Input: byte 0 selects the shape. Shape 0: a sequence of messages, each a
// u16 length and its bytes. Shape 1: a well-formed list reply whose records
// take their directory and name texts, flags and sizes from the input, then
// a file reply per record with method and data from the input, then the
// rest as shape 0.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/setup_app.h"
#include "msg/wire.h"
#include "net/client_socket.h"
#include "support/setup_dlg_access.h"
#include "ui/setup_dlg.h"

namespace fs = std::filesystem;
using namespace veltroy;

namespace {

class CConfig : public IConfigSource {
 public:
  const char* Raw(int nId) const override {
    static const std::map<int, std::string> kValues = {
        {112, "5356"},        {113, "13"},          {114, "Main.exe"},
        {115, "Fuzz"},        {116, "Fuzz\\"},      {117, "0"},
        {118, "48"},          {119, "Fuzz"},        {120, "HKEY_CURRENT_USER\\Software\\Fuzz"},
        {121, "127.0.0.1:1"}, {122, "127.0.0.1:1"}, {123, "127.0.0.1:1"},
        {124, "127.0.0.1:1"}};
    auto it = kValues.find(nId);
    return it == kValues.end() ? nullptr : it->second.c_str();
  }
  const BuildConstants& Constants() const override { return m_constants; }
  BuildConstants m_constants{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1:9", {}, "fuzz"};
};

class CSilentFace : public IFace {
 public:
  CSilentFace() : m_pLoop(MakePollLoop()) {}
  IEventLoop& Loop() override { return *m_pLoop; }
  void ShowAppMessage(const std::string&, const std::string&) override {}
  std::unique_ptr<IWindow> CreateDialogWindow() override { return nullptr; }
  std::unique_ptr<IEventLoop> m_pLoop;
};

// Every call accepted, every box answered without a user.
class CSilentWindow : public IWindow {
 public:
  explicit CSilentWindow(IEventLoop& loop) : m_loop(loop) {}
  int DoModal(IWindowEvents&) override { return 0; }
  IEventLoop& Loop() override { return m_loop; }
  bool HasControl(int) const override { return true; }
  void ShowControl(int, bool) override {}
  void EnableControl(int, bool) override {}
  void SetControlText(int, const std::string&) override {}
  std::string GetControlText(int) const override { return {}; }
  void CheckRadioButton(int, int, int) override {}
  int GetCheckedRadioButton(int, int) const override { return 0; }
  void SetProgressRange(int, int, int) override {}
  void SetProgressPos(int, int) override {}
  std::vector<int> ChildControls() const override { return {}; }
  Rect GetControlRect(int) const override { return {}; }
  void MoveControl(int, const Rect&, bool) override {}
  Rect GetWindowRect() const override { return {}; }
  void MoveWindow(const Rect&, bool) override {}
  void SetCaption(const std::string&) override {}
  void ShowWindow(ShowCmd) override {}
  void SetForegroundWindow() override {}
  void AddAboutMenuItem(unsigned, const std::string&) override {}
  int MessageBox(const std::string&, const std::string&, MsgButtons buttons, MsgIcon, int) override {
    return buttons == MsgButtons::AbortRetryIgnore ? kIdIgnore : buttons == MsgButtons::YesNo ? kIdYes : kIdOk;
  }
  std::optional<std::string> BrowseForFolder(const std::string&) override { return std::nullopt; }
  void ShowAboutBox(const std::string&) override {}
  unsigned TrackPopupMenu(const std::vector<MenuItem>&) override { return 0; }
  bool TrayAdd(unsigned, const std::string&) override { return false; }
  bool TrayDelete(unsigned) override { return false; }
  void Navigate(const std::string&) override {}
  void SetBrowserVisible(bool) override {}
  void SetTimer(unsigned, uint32_t) override {}
  void KillTimer(unsigned) override {}
  void PostQuit(int) override {}

 private:
  IEventLoop& m_loop;
};

struct Sandbox {
  fs::path root, inst, outside;
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "veltroy-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    inst = root / "inst";
    outside = root / "outside";
    fs::create_directories(outside);
    // The registry and anything else below HOME stay in the sandbox too.
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_DESKTOP_DIR");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Reset() {
    std::error_code ec;
    fs::remove_all(inst, ec);
    fs::create_directories(inst);
    fs::create_directory_symlink(outside, inst / "link");
  }
  void CheckOutside() {
    // Only the install directory and HOME (registry) may have changed.
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string n = e.path().filename().string();
      if (n != "inst" && n != "outside" && n != "home") std::abort();
    }
    if (!fs::is_empty(outside)) std::abort();
  }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t U8() { return n ? (--n, *p++) : 0; }
  uint32_t U32() { return U8() | (U8() << 8) | (U8() << 16) | (static_cast<uint32_t>(U8()) << 24); }
  std::string Text() {
    size_t len = U8() % 24;
    std::string s;
    while (len-- && n) s += static_cast<char>(U8());
    return s;
  }
  std::vector<uint8_t> Bytes(size_t len) {
    len = std::min(len, n);
    std::vector<uint8_t> b(p, p + len);
    p += len;
    n -= len;
    return b;
  }
};

std::vector<uint8_t> StructuredList(Reader& r, std::vector<uint32_t>& sizes) {
  const uint32_t nFiles = r.U8() % 5, nDirs = r.U8() % 3;
  std::vector<uint8_t> b(298, 0);
  wire::PutU32(b.data(), 1);
  wire::PutU32(b.data() + 16, 0);
  wire::PutU32(b.data() + 20, 1);
  wire::PutU32(b.data() + 24, nFiles);
  wire::PutU32(b.data() + 28, nDirs);
  std::vector<uint8_t> prod(382, 0);
  wire::PutU32(prod.data(), 13);
  wire::PutU32(prod.data() + 4, 5356);
  b.insert(b.end(), prod.begin(), prod.end());
  const char* kDirs[] = {"$ROOT$\\", "$root$\\sub\\", "$ROOT$\\link\\", "$ROOT$\\..\\", ""};
  for (uint32_t i = 0; i < nFiles; ++i) {
    std::vector<uint8_t> f(815, 0);
    wire::PutU32(f.data(), 5356);
    wire::PutU32(f.data() + 4, i + 1);
    uint8_t pick = r.U8();
    std::string dir = std::string(kDirs[pick % 5]) + (pick & 0x80 ? r.Text() : std::string());
    std::string name = r.Text();
    std::memcpy(f.data() + 12, dir.data(), std::min<size_t>(dir.size(), 256));
    std::memcpy(f.data() + 269, name.data(), std::min<size_t>(name.size(), 256));
    wire::PutU32(f.data() + 530, r.U8() & 7);
    uint32_t size = r.U8() * 16u;
    sizes.push_back(size);
    wire::PutU32(f.data() + 539, size);
    b.insert(b.end(), f.begin(), f.end());
  }
  for (uint32_t i = 0; i < nDirs; ++i) {
    std::vector<uint8_t> d(517, 0);
    wire::PutU32(d.data(), 13);
    std::string dir = std::string(kDirs[r.U8() % 5]) + r.Text();
    std::memcpy(d.data() + 4, dir.data(), std::min<size_t>(dir.size(), 512));
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  static CConfig config;
  static CSilentFace face;
  static CSetupApp app(config, "setup.exe", [] { return true; });
  static bool loaded = app.LoadConfiguration(face);
  if (!loaded || size == 0) return 0;
  box.Reset();

  CSilentWindow wnd(face.Loop());
  DialogHooks hooks;
  // No desktop: the sequence stops before it would start anything.
  hooks.fnDesktopFolder = [] { return std::string(); };
  hooks.fnTickCount = [] { return 0u; };
  auto dlg = std::make_unique<CSetupDlg>(app, &app.m_Servers, wnd, hooks);
  DlgAccess::SetInstallDir(*dlg, box.inst.string() + "/");
  DlgAccess::Installing(*dlg) = true;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  DlgAccess::Socket(*dlg) = std::make_unique<CClientSocket>(face.Loop(), &DlgAccess::Session(*dlg), &app.m_Servers, 0);
  DlgAccess::Socket(*dlg)->Attach(fds[0]);
  DlgAccess::Socket(*dlg)->SetFrameSize(2, 4096);

  auto deliver = [&](const std::vector<uint8_t>& body) {
    if (body.empty()) return;
    std::vector<uint8_t> copy(body);  // exactly sized, so overreads are caught
    DlgAccess::Session(*dlg).OnSocketMessage(copy.data(), static_cast<int>(copy.size()), 0x10001);
    uint8_t sink[65536];
    while (::read(fds[1], sink, sizeof sink) > 0) {
    }
  };

  Reader r{data + 1, size - 1};
  if (data[0] & 1) {
    std::vector<uint32_t> sizes;
    deliver(StructuredList(r, sizes));
    for (size_t i = 0; i < sizes.size(); ++i) {
      uint8_t method = r.U8() % 5;
      std::vector<uint8_t> payload = r.Bytes(r.U8());
      uint32_t content = method == 0 ? static_cast<uint32_t>(payload.size()) : r.U8() * 8u;
      std::vector<uint8_t> reply(25, 0);
      wire::PutU32(reply.data(), 2);
      reply[16] = method;
      wire::PutU32(reply.data() + 17, content);
      wire::PutU32(reply.data() + 21, static_cast<uint32_t>(payload.size()));
      reply.insert(reply.end(), payload.begin(), payload.end());
      deliver(reply);
    }
  }
  while (r.n >= 2) {
    size_t len = r.U8() | (r.U8() << 8);
    deliver(r.Bytes(len));
  }
  dlg.reset();
  // Run the deferred releases of the socket (posted calls, first in first out).
  bool bDrained = false;
  face.Loop().Post([&] { bDrained = true; });
  face.Loop().RunUntil([&] { return bDrained; });
  ::close(fds[1]);
  box.CheckOutside();
  return 0;
}
