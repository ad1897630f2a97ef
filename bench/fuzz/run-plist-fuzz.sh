#!/usr/bin/env bash
# Builds the property-list reader fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
#   bench/fuzz/run-plist-fuzz.sh [--scratch] [SECONDS]      (default 60)
# The build lives in build-fuzz/ (or $KILN_FUZZ_DIR) and is redone only when a source
# changed; findings land in its crashes/ folder. The corpus grows in build-fuzz/corpus.
# With --scratch (the suite's short run) the run starts from the fixed seeds alone and
# writes the inputs it finds to a scratch folder that is removed afterwards, so every run
# is the same run and nothing grows.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=0
if [ "${1:-}" = --scratch ]; then scratch=1; shift; fi
seconds=${1:-60}
out=${KILN_FUZZ_DIR:-$top/build-fuzz}
mkdir -p "$out/crashes"
if [ "$scratch" = 1 ]; then
  corpus=$(mktemp -d "${TMPDIR:-/tmp}/kiln-fuzz-corpus.XXXXXX")
  trap 'rm -rf "$corpus"' EXIT
else
  corpus="$out/corpus"
  mkdir -p "$corpus"
fi

sources=("$top/bench/fuzz/PlistFuzz.cpp" "$top"/platform/plist/*.cpp "$top"/platform/cf/*.cpp)
binary="$out/plist-fuzz"
rebuild=0
if [ ! -x "$binary" ]; then
  rebuild=1
else
  for f in "${sources[@]}" "$top"/platform/plist/*.h "$top"/platform/cf/*.h "$0"; do
    if [ "$f" -nt "$binary" ]; then rebuild=1; break; fi
  done
fi
if [ "$rebuild" = 1 ]; then
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top" "${sources[@]}" -o "$binary.tmp"
  mv "$binary.tmp" "$binary"
fi

cd "$out/crashes"
"$binary" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 -seed=1 \
  -dict="$top/bench/fuzz/plist.dict" -print_final_stats=1 "$corpus" "$top/bench/fuzz/plist-seeds"
