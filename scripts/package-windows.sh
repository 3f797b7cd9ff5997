#!/usr/bin/env bash
# Release archive of the Windows programs: cross-builds them (unless
# --no-build and they are already built), then zips tarvosel.exe,
# tarvosel-overlay.exe and a short README.txt into
# build/windows/tarvosel-windows-<version>.zip.
#
# WinDivert.dll and its driver are not ours to ship: the archive says where
# they go instead.
#
#   bash scripts/package-windows.sh [--no-build] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."

build_first=1
if [ "${1:-}" = "--no-build" ]; then build_first=0; shift; fi
build=${1:-build/windows}

if ((build_first)); then
  bash scripts/build-windows.sh >/dev/null
fi
for exe in tarvosel tarvosel-overlay; do
  [ -f "$build/bin/$exe.exe" ] || { echo "package-windows: $build/bin/$exe.exe was not built" >&2; exit 1; }
done

version=$(git describe --always --dirty 2>/dev/null || date +%Y%m%d)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/tarvosel
mkdir -p "$dir"
cp "$build/bin/tarvosel.exe" "$build/bin/tarvosel-overlay.exe" "$dir/"
# CRLF line ends and UTF-8: the text is read with Notepad on the user's machine.
sed 's/$/\r/' >"$dir/README.txt" <<EOF
tarvosel $version for 64-bit Windows

tarvosel.exe          the tray program (needs administrator rights)
tarvosel-overlay.exe  the overlay renderer, started by tarvosel.exe

Before the first start, put WinDivert.dll and its driver (WinDivert64.sys)
from a 64-bit WinDivert 2 release into this folder, beside tarvosel.exe. They are
not included here. Without them the tray shows "ERROR — see log" and the log
(logs\\ostrevan.log beside tarvosel.exe) names the missing DLL.

Keep both programs in the same folder: tarvosel.exe starts the renderer
from beside itself.
EOF

out=$PWD/$build/tarvosel-windows-$version.zip
rm -f "$out"
# zip when installed, else Python's zipfile (always present: the build needs python3).
if command -v zip >/dev/null; then
  (cd "$stage" && zip -q -r -X "$out" tarvosel)
else
  (cd "$stage" && python3 -m zipfile -c "$out" tarvosel)
fi
echo "package-windows: $out"
(cd "$stage" && find tarvosel -type f | sort | while read -r f; do
  printf '  %-32s %9d bytes\n' "$f" "$(stat -c %s "$f")"
done)
