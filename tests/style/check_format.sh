#!/bin/sh
# Fails when a tracked C++ file differs from what clang-format makes of it; clang-format
# names each file and line. Fix with: clang-format -i FILE
set -eu
cd "$1"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
