#!/usr/bin/env bash
# Installs what is missing, builds, and opens Kiln. Arguments go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$top/scripts/build.sh" | tail -n 1)
exec "$dir/Kiln.app/Contents/MacOS/kiln" "$@"
