#!/bin/sh
# The desktop metadata as software centres read it: the AppStream file validates without a
# single remark, names the licence the repository carries, and points at the desktop entry
# that is installed under the same reverse-DNS id.
set -eu
source_dir=$1
id=io.github.kiln.Kiln
metainfo="$source_dir/packaging/$id.metainfo.xml"
if ! command -v appstreamcli >/dev/null 2>&1; then
  echo "appstreamcli is not installed"
  exit 77
fi
status=0
report=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1) || status=$?
echo "$report"
if [ "$status" -ne 0 ]; then
  echo "validation failed with status $status"; exit 1
fi
remarks=$(echo "$report" | grep -E '^[EWI]: ' || true)
if [ -n "$remarks" ]; then
  echo "unexpected validation remarks:"; echo "$remarks"; exit 1
fi
grep -q "<id>$id</id>" "$metainfo"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo"
grep -q 'GNU GENERAL PUBLIC LICENSE' "$source_dir/LICENSE"
grep -q 'Version 3, 29 June 2007' "$source_dir/LICENSE"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo"
test -f "$source_dir/packaging/$id.desktop"
grep -q '<binary>kiln</binary>' "$metainfo"
# No address that does not exist: no web home yet, so no screenshots from one.
if grep -q 'example\.org\|example\.com' "$metainfo"; then
  echo "a placeholder address is left in $metainfo"; exit 1
fi
echo "metainfo: OK"
