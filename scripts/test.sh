#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite (CTest). Tests that
# need a display get one from Xvfb when none is set. Xvfb runs with -noreset: by default
# it resets when its last client leaves and refuses clients that connect meanwhile, which
# parallel GUI tests hit now and then.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$top/scripts/build.sh" | tail -n 1)
cd "$dir"
jobs=$(nproc)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-noreset -screen 0 1280x1024x24" ctest --output-on-failure -j"$jobs" "$@"
fi
exec ctest --output-on-failure -j"$jobs" "$@"
