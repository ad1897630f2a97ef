#!/usr/bin/env bash
# Configures and builds Kiln into build/ (or build-sanitize/ with KILN_SANITIZE=1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
if [ "${KILN_SANITIZE:-0}" = 1 ]; then
  dir="$top/build-sanitize"; extra=(-DENABLE_SANITIZERS=ON)
else
  dir="$top/build"; extra=()
fi
cmake -S "$top" -B "$dir" -G Ninja -DKILN_WERROR=ON "${extra[@]}" >&2
cmake --build "$dir" -- -j"$(nproc)" >&2
echo "$dir"
