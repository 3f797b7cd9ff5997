#!/usr/bin/env bash
# Builds every libFuzzer target (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) and runs each one briefly, from its seeds in fuzz/corpus/<target>
# where it has them. A crash or a sanitizer report fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
cmake --preset fuzz -G Ninja >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mapfile -t targets < <(find build/fuzz -type f -executable -name '*_fuzz' | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets built"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  mkdir -p "$work/$name"
  # Seeds, where a target has them, are read but never written to.
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  if "$t" -max_total_time="$seconds" -print_final_stats=0 "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"
    tail -n 40 "$work/$name.log"
    failed=1
  fi
done
exit $failed
