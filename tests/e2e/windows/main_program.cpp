// The main program of the end-to-end release under wine: writes its command
// line to started.txt beside itself, so the test sees that the installer
// started it and with which arguments.
#include <windows.h>

#include <string>

int main() {
  wchar_t self[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"started.txt";
  const wchar_t* cmd = GetCommandLineW();
  const int len = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, nullptr, 0, nullptr, nullptr);
  std::string text(len > 0 ? static_cast<size_t>(len - 1) : 0, '\0');
  if (len > 1) WideCharToMultiByte(CP_UTF8, 0, cmd, -1, text.data(), len, nullptr, nullptr);
  text += "\n";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return 0;
}
