#!/bin/sh
# Makes a Wine prefix ready for our test executables:
#   wine-prefix-init.sh <wine binary>        (WINEPREFIX set by the caller)
# Both the Windows test stage and wine-run.sh (for a plain ctest run) call it,
# so every prefix our tests see is set up the same way.
set -eu
wine=$1
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or HTML engine: nothing of ours uses them, and setting up a prefix
# must never stop at a dialog offering to download them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
"$wine" wineboot --init >/dev/null 2>&1 || true
# A crash must end the test executable at once. Wine's default is to start
# its debugger on an unhandled exception, which then holds the process until
# ctest's timeout; a debugger command that cannot start lets the crash end
# the process with the exception code instead.
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /t REG_SZ /d false /f >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
"$wineserver" -w
# Marks a finished prefix: wine-run.sh sets up one that lacks it.
touch "$WINEPREFIX/.tarvosel-ready"
