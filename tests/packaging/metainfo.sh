#!/bin/sh
# The desktop metadata as software centres read it: the AppStream file validates, names the
# licence the repository carries, and points at the desktop entry that is installed.
set -eu
source_dir=$1
metainfo="$source_dir/packaging/kiln.metainfo.xml"
if ! command -v appstreamcli >/dev/null 2>&1; then
  echo "appstreamcli is not installed"
  exit 77
fi
# The id is the desktop entry's own name ("kiln"), not a reversed domain: the project has no
# domain to reverse. That one remark is expected; anything else fails.
report=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1) || true
echo "$report"
remarks=$(echo "$report" | grep -E '^[EWI]: ' | grep -v 'cid-desktopapp-is-not-rdns' || true)
if [ -n "$remarks" ]; then
  echo "unexpected validation remarks:"; echo "$remarks"; exit 1
fi
echo "$report" | grep -q 'cid-desktopapp-is-not-rdns' || echo "$report" | grep -q 'Validation was successful'
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo"
grep -q 'GNU GENERAL PUBLIC LICENSE' "$source_dir/LICENSE"
grep -q 'Version 3, 29 June 2007' "$source_dir/LICENSE"
grep -q '<launchable type="desktop-id">kiln.desktop</launchable>' "$metainfo"
test -f "$source_dir/packaging/kiln.desktop"
grep -q '<screenshot type="default">' "$metainfo"
echo "metainfo: OK"
