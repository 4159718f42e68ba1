#!/usr/bin/env bash
# Fuzzes every target (or the ones named) for a given time each, all at once,
# and prints the executions, coverage and findings per target. Not part of
# the test suite: run it by hand before a release or after parser work.
#
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS_PER_TARGET] [TARGET...]
#
# Each target keeps its own growing corpus in build/fuzz/run/TARGET/corpus
# (seeded from the shared corpus and, for the pixel target, from small files
# of every kind written by make_seeds); crashes, leaks and timeouts land in
# build/fuzz/run/TARGET/artifacts.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
oxel_install_packages "${OXEL_BUILD_PACKAGES[@]}" clang libclang-rt-dev

seconds=1200
jobs=1
while getopts "t:j:" option; do
  case "$option" in
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) echo "usage: $0 [-t SECONDS] [-j JOBS_PER_TARGET] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(fuzz_boxes fuzz_decoder_parse fuzz_encoder fuzz_decode_rgb)
fi

build="$root/build/fuzz"
corpus="$root/../shared/corpus/link-u"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DOXEL_BUILD_FUZZERS=ON -DOXEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(oxel_jobs)" --target "${targets[@]}" make_seeds

seeds="$build/run/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
"$build/fuzz/make_seeds" "$seeds"

pids=()
for target in "${targets[@]}"; do
  work="$build/run/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work"/fuzz-*.log
  # New inputs go to the first directory; the seed directories are only read.
  extra=("$corpus")
  max_len=16384
  if [ "$target" = fuzz_decode_rgb ]; then
    extra=("$seeds" "$corpus")
    max_len=65536
  fi
  parallel=()
  if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
  (
    cd "$work"
    "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "${parallel[@]}" -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "${extra[@]}" >"$work/run.log" 2>&1
  ) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

printf '%-20s %12s %10s %8s %8s %s\n' target executions exec/s cov corpus findings
for target in "${targets[@]}"; do
  work="$build/run/$target"
  logs=("$work/run.log")
  if compgen -G "$work/fuzz-*.log" >/dev/null; then logs=("$work"/fuzz-*.log); fi
  runs=0
  for log in "${logs[@]}"; do
    n="$(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s += $2} END {print s + 0}')"
    runs=$((runs + n))
  done
  cov="$(grep -ho 'cov: [0-9]*' "${logs[@]}" | awk '{print $2}' | sort -n | tail -1)"
  files="$(find "$work/corpus" -type f | wc -l)"
  findings="$(find "$work/artifacts" -type f | wc -l)"
  printf '%-20s %12s %10s %8s %8s %s\n' "$target" "$runs" "$((runs / (seconds * jobs)))" "${cov:-?}" "$files" \
    "$findings"
  find "$work/artifacts" -type f | sed 's/^/    /'
done
if [ "$status" -ne 0 ]; then
  # What the fuzzers printed about their findings.
  for target in "${targets[@]}"; do
    for log in "$build/run/$target"/run.log "$build/run/$target"/fuzz-*.log; do
      [ -f "$log" ] && grep -q -E 'ERROR|runtime error|deadly signal|no message' "$log" && tail -n 40 "$log"
    done
  done
fi
exit "$status"
