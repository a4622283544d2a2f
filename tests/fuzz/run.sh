#!/usr/bin/env bash
# Runs fuzz targets built by the fuzz preset, each for a fixed time.
#   tests/fuzz/run.sh [-t SECONDS] [TARGET...] [-- LIBFUZZER OPTIONS...]
# Without targets every one runs; the default is 25 seconds each. Each target starts from
# its seeds in tests/fuzz/corpus/<target> and keeps what it learns in build/fuzz/corpus/<target>
# (the tree is not touched); a crash, leak or timeout is written to build/fuzz/artifacts/
# and makes the script fail once every target has run.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=25
targets=()
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  targets=(jobdoc nodedoc converter plugincache attributes uri frame state_raw state_edit)
fi

mkdir -p build/fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
  binary="build/fuzz/tests/fuzz/fuzz_${target}"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing; build it with: cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 2
  fi
  corpus="build/fuzz/corpus/${target}"
  mkdir -p "$corpus"
  # State files are larger than the documents.
  max_len=16384
  [ "$target" = state_raw ] && max_len=65536
  echo "fuzz: ${target} for ${seconds} s"
  if ! "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=60 -rss_limit_mb=4096 \
      -dict=tests/fuzz/kowf.dict -artifact_prefix="build/fuzz/artifacts/${target}-" -print_final_stats=1 \
      "${extra[@]}" "$corpus" "tests/fuzz/corpus/${target}" 2> "build/fuzz/${target}.log"; then
    failed+=("$target")
    tail -n 60 "build/fuzz/${target}.log" >&2
  fi
  grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/${target}.log" | tr '\n' ' '
  echo
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (see build/fuzz/artifacts/ and build/fuzz/<target>.log)" >&2
  exit 1
fi
