#!/bin/sh
# ctest's runner for Windows executables: starts one under Wine with Wine's
# own chatter off. Exits 77 (which ctest reports as skipped) when Wine is not
# installed, so a machine without it never shows a fake pass.
WINEDEBUG=${WINEDEBUG:--all}
# No .NET or HTML engine: a new prefix must not stop at a download dialog.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEDEBUG WINEDLLOVERRIDES
wine=
for w in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" "$(command -v wine 2>/dev/null)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then
    wine=$w
    break
  fi
done
if [ -z "$wine" ]; then
  echo "wine-run: Wine is not installed (apt-get install wine64); skipping $1" >&2
  exit 77
fi
# Tests started in parallel on a prefix that does not exist yet would each
# try to create it; the first one creates it under a lock, the rest wait.
# (scripts/test-stage-windows.sh creates it up front.)
if [ -n "${WINEPREFIX:-}" ] && [ ! -e "$WINEPREFIX/.tarvosel-ready" ] && command -v flock >/dev/null; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" sh -c '
    [ -e "$WINEPREFIX/.tarvosel-ready" ] && exit 0
    sh "$(dirname "$0")/wine-prefix-init.sh" "$1"' "$0" "$wine"
fi
exec "$wine" "$@"
