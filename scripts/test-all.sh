#!/usr/bin/env bash
# Sets up this machine and runs every test: the Linux unit and end-to-end
# tests, then each further stage whose script exists (Windows under Wine,
# sanitizers, fuzzing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-linux.sh linux
ctest --preset linux -j "$(nproc)" --timeout 300
for stage in scripts/test-stage-*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
