#!/bin/sh
# ctest's runner for Windows executables: starts one under Wine with Wine's
# own chatter off. Exits 77 (which ctest reports as skipped) when Wine is not
# installed, so a machine without it never shows a fake pass.
WINEDEBUG=${WINEDEBUG:--all}
export WINEDEBUG
for w in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" "$(command -v wine 2>/dev/null)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then
    exec "$w" "$@"
  fi
done
echo "wine-run: Wine is not installed (apt-get install wine64); skipping $1" >&2
exit 77
