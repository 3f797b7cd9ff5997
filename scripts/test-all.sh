#!/usr/bin/env bash
# Sets up this machine and runs every test: the Linux unit and end-to-end
# tests, then each further stage whose script exists (fuzzing, sanitizers,
# Windows under Wine). Prints how long each part took.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
step() { echo "== $1 took $((SECONDS - $2)) s (total $((SECONDS - started)) s)"; }

t=$SECONDS
bash scripts/setup.sh
step setup "$t"

t=$SECONDS
bash scripts/build-linux.sh linux
step "linux build" "$t"

t=$SECONDS
ctest --preset linux -j "$(nproc)" --timeout 300
step "linux tests" "$t"

for stage in scripts/test-stage-*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  t=$SECONDS
  bash "$stage"
  step "$stage" "$t"
done
