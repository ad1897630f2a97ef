#!/bin/sh
# kiln's manual page renders without a warning, as man shows it, and names every option
# and exit status that `kiln --help` lists.
set -eu
page=$1
kiln=$2
for tool in groff man; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (scripts/packages/base.list has it)"; exit 1; }
done
warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns:"; echo "$warnings"; exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
MANWIDTH=80 man -l "$page" >"$scratch/shown" 2>"$scratch/warned"
if [ -s "$scratch/warned" ]; then
  echo "man -l warns:"; cat "$scratch/warned"; exit 1
fi
# man hyphenates long words at line ends; joined again, the options read whole.
tr '\n' ' ' <"$scratch/shown" | sed -e 's/‐ *//g' -e 's/- \{2,\}/-/g' >"$scratch/text"
"$kiln" --help >"$scratch/help"
missing=""
for option in $(grep -o -- '--[a-z][a-z-]*' "$scratch/help" | sort -u); do
  grep -q -- "$option" "$scratch/text" || missing="$missing $option"
done
for code in 0 1 2 126 '128+N' 130 143 129; do
  grep -q -- " $code" "$scratch/text" || missing="$missing exit:$code"
done
if [ -n "$missing" ]; then
  echo "the manual page does not mention:$missing"; exit 1
fi
echo "manual page: OK"
