#!/usr/bin/env bash
# Windows stage: builds OpenSSL and GoogleTest for mingw-w64 (cached outside
# the checkout), cross-builds the Windows test executables and programs with
# the windows preset, checks that every executable imports system DLLs only,
# and runs the tests under Wine in a throwaway prefix.
#
# Only the targets windows-tests and windows-programs are built: no tools and
# no benchmarks. A test executable or program that does not build for Windows
# yet can be left out with TARVOSEL_WINDOWS_EXCLUDE="name;name".
set -euo pipefail
cd "$(dirname "$0")/.."
stage_start=$(date +%s)

bash scripts/build-windows.sh
build=build/windows

# ---- imports: system DLLs only ------------------------------------------
# Everything of ours, the C++ runtime, libgcc and winpthread are linked in
# statically; an import of libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll (or anything else not shipped with Windows) would make
# the program fail to start on a user's machine.
system_dlls=" advapi32 avrt bcrypt comctl32 comdlg32 crypt32 d2d1 d3d11 dcomp dwmapi dwrite dxgi
  gdi32 imm32 iphlpapi kernel32 mf mfplat mfreadwrite mmdevapi msvcrt ntdll ole32 oleaut32
  propsys rpcrt4 secur32 shcore shell32 shlwapi user32 userenv uxtheme version winhttp winmm
  ws2_32 wtsapi32 "
# Wine prefixes (the stage's own and those a test makes) hold Wine's programs.
mapfile -t exes < <(find "$build" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/drive_c/*' | sort)
bad=0
for exe in "${exes[@]}"; do
  while read -r dll; do
    name=$(echo "${dll%.*}" | tr '[:upper:]' '[:lower:]')
    case "$name" in api-ms-win-*) continue ;; esac
    if [[ "$system_dlls" != *" $name "* ]]; then
      echo "imports: $exe imports $dll, which is not a Windows system DLL"
      bad=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
done
if ((bad)); then
  echo "imports: link it statically, or add the DLL to system_dlls here if Windows ships it"
  exit 1
fi
echo "imports: ${#exes[@]} executables import system DLLs only"

# ---- the programs: GUI subsystem and their manifests -----------------------
# (present once their entry points exist)
check_program() {
  local exe=$build/bin/$1.exe; shift
  [ -e "$exe" ] || { echo "programs: $(basename "$exe") not built yet"; return 0; }
  # Read whole before matching: grep -q in a pipe stops reading at the first
  # match, and under pipefail the writer's broken pipe would fail the check.
  local headers text
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  grep -q 'Subsystem.*Windows GUI' <<<"$headers" ||
    { echo "programs: $exe is not a GUI-subsystem executable"; return 1; }
  text=$(strings "$exe")
  local want
  for want in "$@"; do
    grep -qF "$want" <<<"$text" || { echo "programs: $exe lacks \"$want\" in its manifest"; return 1; }
  done
  echo "programs: $(basename "$exe") ok"
}
check_program tarvosel 'level="requireAdministrator"' '>true</longPathAware>'
check_program tarvosel-overlay '>PerMonitorV2</dpiAwareness>' '>true</longPathAware>'

# ---- tests under Wine -----------------------------------------------------
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "wine: $wine is missing (apt-get install wine64); the Windows tests are skipped"
  ctest --preset windows -L wine   # every test reports "skipped" through wine-run.sh
  exit 0
fi
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all
# Each executable is one ctest test under Wine; a hung test ends it after a
# minute, naming the test, instead of holding it to the 300 s timeout.
export TARVOSEL_TEST_WATCHDOG_SECONDS=${TARVOSEL_TEST_WATCHDOG_SECONDS:-60}
# No .NET or HTML engine: nothing of ours uses them, and setting up a prefix
# must never stop at a dialog offering to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
cleanup() {
  WINEPREFIX="$WINEPREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# The prefix is created once up front: tests starting in parallel on an
# empty prefix would each try to set it up. Wine needs an X display to create
# windows (control windows, WM_COPYDATA, the tray's hidden window), so the
# prefix and the tests share one virtual display when Xvfb is installed.
run_tests='sh cmake/wine-prefix-init.sh "$1"
ctest --preset windows -L wine -j "$2" --timeout 300'
if command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1920x1080x24" bash -c "$run_tests" wine-tests "$wine" "$(nproc)"
else
  echo "wine: xvfb-run is missing (apt-get install xvfb xauth); tests that create windows cannot run"
  bash -c "$run_tests" wine-tests "$wine" "$(nproc)"
fi
echo "windows stage: $(( $(date +%s) - stage_start ))s"
