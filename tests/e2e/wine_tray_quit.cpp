// Clicks "Quit" in tarvosel.exe's tray menu under Wine, as the user would:
// the tray window gets the menu command of the item, the same message
// TrackPopupMenu sends when the item is chosen.
//
//   wine_tray_quit.exe <item id>
//
// The ids are given in menu order from 1, separators included.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wine_tray_quit <item id>\n");
    return 2;
  }
  const int id = std::atoi(argv[1]);
  for (int i = 0; i < 100; ++i) {
    if (HWND tray = FindWindowW(L"tarvoselTrayWindow", nullptr)) {
      return PostMessageW(tray, WM_COMMAND, MAKEWPARAM(id, 0), 0) ? 0 : 1;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "wine_tray_quit: no tray window\n");
  return 1;
}
