#!/usr/bin/env bash
# Cross-builds the Windows programs and test executables: installs what is
# missing, fills the OpenSSL and GoogleTest caches for mingw-w64 (once), then
# configures and builds the windows preset. The programs land in
# build/windows/bin (tarvosel.exe, tarvosel-overlay.exe), the test
# executables beside their packages under build/windows/internal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-openssl-mingw.sh
bash scripts/build-gtest-mingw.sh
# Passed every time, so that a list from an earlier run does not stick in
# the CMake cache. Names are test executables or programs, ;-separated.
cmake --preset windows -G Ninja "-DTARVOSEL_WINDOWS_EXCLUDE=${TARVOSEL_WINDOWS_EXCLUDE:-}" >/dev/null
cmake --build --preset windows -j "$(nproc)"
