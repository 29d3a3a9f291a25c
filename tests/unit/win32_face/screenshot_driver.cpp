// Screenshots of the Windows face: the dialog as its logic leaves it when
// idle (the demo build's caption, directory and carrier, the web panel with a
// page from a loopback server), while installing (directory row swapped for
// the status line, bar and percentage), and the exit question.
//   win32-face-shots OUT_DIR
// Writes 01-idle.bmp, 02-installing.bmp and 03-exit-question.bmp.
#include <winsock2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/win32/win32_api.h"
#include "frontend/win32/win32_face.h"
#include "frontend/win32/win32_window.h"
#include "page_server.h"
#include "platform/win32_text.h"
#include "support/loop_wait.h"
#include "ui/dialog_ids.h"

namespace veltroy::win32 {
namespace {

// The screen around the windows as a 24-bit BMP file.
bool SaveWindows(const std::vector<HWND>& windows, const std::string& strPath) {
  RECT rc{};
  for (HWND hwnd : windows) {
    RECT rcWnd{};
    GetWindowRect(hwnd, &rcWnd);
    UnionRect(&rc, &rc, &rcWnd);
  }
  const int cx = rc.right - rc.left, cy = rc.bottom - rc.top;
  if (cx <= 0 || cy <= 0) return false;
  HDC hScreen = GetDC(nullptr);
  HDC hMem = CreateCompatibleDC(hScreen);
  HBITMAP hBitmap = CreateCompatibleBitmap(hScreen, cx, cy);
  HGDIOBJ hOld = SelectObject(hMem, hBitmap);
  BitBlt(hMem, 0, 0, cx, cy, hScreen, rc.left, rc.top, SRCCOPY);
  SelectObject(hMem, hOld);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = cx;
  bih.biHeight = cy;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  bih.biCompression = BI_RGB;
  const DWORD nStride = (static_cast<DWORD>(cx) * 3 + 3) & ~3u;
  std::vector<BYTE> pixels(static_cast<size_t>(nStride) * static_cast<size_t>(cy));
  const int nLines = GetDIBits(hMem, hBitmap, 0, static_cast<UINT>(cy), pixels.data(),
                               reinterpret_cast<BITMAPINFO*>(&bih), DIB_RGB_COLORS);
  DeleteObject(hBitmap);
  DeleteDC(hMem);
  ReleaseDC(nullptr, hScreen);
  if (nLines != cy) return false;
  BITMAPFILEHEADER bfh{};
  bfh.bfType = 0x4D42;
  bfh.bfOffBits = sizeof bfh + sizeof bih;
  bfh.bfSize = bfh.bfOffBits + static_cast<DWORD>(pixels.size());
  HANDLE h = CreateFileW(Widen(strPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool bOk = WriteFile(h, &bfh, sizeof bfh, &n, nullptr) && WriteFile(h, &bih, sizeof bih, &n, nullptr) &&
                   WriteFile(h, pixels.data(), static_cast<DWORD>(pixels.size()), &n, nullptr);
  CloseHandle(h);
  return bOk;
}

// Paints everything now, then lets the display catch up: the window system
// shows painted windows on its own clock (wine copies them to the screen at
// most every 50 ms while the thread waits), so the loop waits for a while,
// serving events meanwhile.
void Settle(IEventLoop& loop, HWND hwnd) {
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
  bool bShown = false;
  const IEventLoop::TimerId timer = loop.StartTimer(400, false, [&] { bShown = true; });
  loop.RunUntil([&] { return bShown; });
  loop.KillTimer(timer);
}

class CNoEvents : public IWindowEvents {
 public:
  bool OnInitDialog() override { return true; }
  void OnOK() override {}
  void OnCancel() override {}
  void OnBrowse() override {}
  void OnAboutChosen() override {}
  void OnMinimized() override {}
  void OnTrayClick(unsigned, TrayClick) override {}
  void OnNavigateComplete2(const std::string&) override { ++m_nLoads; }
  void OnTimer(unsigned) override {}
  void OnDestroy() override {}
  int m_nLoads = 0;
};

int Run(const std::string& strOut) {
  CWin32Face face;
  if (!face.Ready()) return 2;
  IEventLoop& loop = face.Loop();
  CPageServer server(std::map<std::string, std::string>{
      {"/welcome",
       "<html><head><title>欢迎安装 Tremark</title></head><body><p>Tremark 是一款示例产品。"
       "安装程序从安装服务器下载全部文件，写入安装目录，并在桌面创建快捷方式。</p>"
       "<p>安装完成后将自动启动 Tremark。</p></body></html>"}});
  CWin32Window wnd(loop);
  HWND hDlg = wnd.Window();
  if (!hDlg) return 3;
  int nStatus = 0;
  CNoEvents events;
  // The scenes run inside the modal loop, as the dialog logic would act.
  loop.Post([&] {
    wnd.SetCaption("Tremark 安装程序");
    wnd.AddAboutMenuItem(kIdmAboutBox, "关于 Veltroy(&A)...");
    wnd.SetControlText(kIdInstallDir, "C:\\Hollin\\Tremark\\");
    wnd.CheckRadioButton(kIdCarrierAuto, kIdCarrierOther, kIdCarrierAuto);
    wnd.SetProgressRange(kIdProgress, 0, 100);
    wnd.Navigate(server.Url("/welcome"));
    veltroy::testing::WaitFor(loop, [&] { return events.m_nLoads == 1; });
    Settle(loop, hDlg);
    if (!SaveWindows({hDlg}, strOut + "\\01-idle.bmp")) nStatus = 4;

    for (int nId : {kIdInstallDir, kIdBrowse, kIdDirLabel}) wnd.ShowControl(nId, false);
    for (int nId : {kIdCarrierLabel, kIdCarrierAuto, kIdCarrierUnicom, kIdCarrierTelecom, kIdCarrierOther})
      wnd.EnableControl(nId, false);
    for (int nId : {kIdFileSize, kIdStatus, kIdProgress}) wnd.ShowControl(nId, true);
    wnd.SetControlText(kIdFileSize, "37%");
    wnd.SetProgressPos(kIdProgress, 37);
    wnd.SetControlText(kIdOkButton, "最小化到托盘");
    Settle(loop, hDlg);
    if (!SaveWindows({hDlg}, strOut + "\\02-installing.bmp")) nStatus = 4;

    // The exit question, caught from the loop while the box is open.
    bool bTaken = false;
    const IEventLoop::TimerId timer = loop.StartTimer(50, true, [&] {
      HWND hBox = FindWindowW(L"#32770", L"退出");
      if (bTaken || !hBox || !IsWindowVisible(hBox)) return;
      bTaken = true;  // the wait below runs this timer again
      Settle(loop, hBox);
      if (!SaveWindows({hDlg, hBox}, strOut + "\\03-exit-question.bmp")) nStatus = 4;
      PostMessageW(hBox, WM_COMMAND, IDNO, 0);
    });
    wnd.MessageBox("安装尚未完成，您确定要退出安装程序？", "退出", MsgButtons::YesNo, MsgIcon::Question, kIdNo);
    loop.KillTimer(timer);
    wnd.PostQuit(0);
  });
  wnd.DoModal(events);
  return nStatus;
}

}  // namespace
}  // namespace veltroy::win32

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: win32-face-shots OUT_DIR\n", stderr);
    return 2;
  }
  const int nStatus = veltroy::win32::Run(argv[1]);
  if (nStatus != 0) std::fprintf(stderr, "win32-face-shots: failed (%d)\n", nStatus);
  return nStatus;
}
