#!/bin/sh
# Every catalogue compiles with its formats checked, and translates every text of the
# template made from the sources: a text added to the code without its translation, or a
# translation left fuzzy, fails here.
# usage: translations.sh PO_DIR POT
set -eu
po_dir=$1 pot=$2
[ -s "$pot" ] || { echo "translations.sh: no template at $pot" >&2; exit 1; }
status=0
for lang in $(grep -v '^#' "$po_dir/LINGUAS"); do
  po=$po_dir/$lang.po
  msgfmt --check --check-format --output-file=/dev/null "$po" || status=1
  # Every text of the template has an entry ...
  msgcmp --use-untranslated "$po" "$pot" || status=1
  # ... that is translated and not fuzzy.
  left=$(msgattrib --untranslated --no-obsolete "$po" | grep -c '^msgid ' || true)
  fuzzy=$(msgattrib --only-fuzzy --no-obsolete "$po" | grep -c '^msgid ' || true)
  # msgattrib keeps the header entry, which is never a text of its own.
  if [ "$left" -gt 1 ] || [ "$fuzzy" -gt 0 ]; then
    echo "$po: $((left > 0 ? left - 1 : 0)) untranslated, $fuzzy fuzzy:" >&2
    msgattrib --untranslated --no-obsolete "$po" | grep -A1 '^msgid ' | tail -n +3 >&2
    msgattrib --only-fuzzy --no-obsolete "$po" | grep -A1 '^msgid ' >&2
    status=1
  fi
done
exit $status
