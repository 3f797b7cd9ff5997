#include <windows.h>
#include <shellapi.h>

#include "cmd/tarvosel/main.h"
#include "internal/trayrelay/platform/sys.h"

// The GUI-subsystem entry: the command line is read again as UTF-16 words so
// that "--health-probe" is seen wherever it stands and non-ASCII arguments
// survive.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) {
      args.push_back(tarvosel::trayrelay::FromUTF16(reinterpret_cast<const char16_t*>(argv[i])));
    }
    ::LocalFree(argv);
  }
  return tarvosel::app::tarvoselMain(args);
}
