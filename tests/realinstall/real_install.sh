#!/bin/bash
# Helpers of the real-installation tests: the compiler's source tree (Debian's source
# package, fetched by the install script's own code), a base installation made from
# Debian's packages, and a private /usr/local for one command.
#
#   real_install.sh source CACHE VERSION     prints the path of the pristine source tree
#   real_install.sh tree SOURCE TREE         makes TREE a copy of SOURCE once
#   real_install.sh base LOCAL FPCLIB DRIVER VER   makes an upstream-layout base under LOCAL
#   real_install.sh inside LOCAL -- CMD...   (in a private mount namespace) runs CMD with
#                                            LOCAL mounted over /usr/local
#   real_install.sh as-user LOCAL ETC UID -- CMD...
#                                            the same, with ETC's passwd, shadow, group,
#                                            sudoers and sudoers.d over /etc's, as UID
#   real_install.sh repository SOURCE GITDIR makes GITDIR a bare repository of SOURCE once
set -euo pipefail
PATH=/usr/sbin:/usr/bin:/sbin:/bin

fail() {
  echo "real_install.sh: $*" >&2
  exit 1
}

# The install script, whose own fetch of Debian's source package the tests use.
INSTALL_SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../resources" && pwd)/install.php"

fetch_source() {
  local cache=$1 version=$2
  local dir="$cache/fpc-$version"
  mkdir -p "$dir"
  exec 9> "$dir/.lock"
  flock 9
  if [ ! -f "$dir/ready" ]; then
    rm -rf "$dir/fpcsrc"
    KILN_INSTALL_SOURCE_CACHE="$dir/apt" timeout 900 php "$INSTALL_SCRIPT" --debian_source "$version" "$dir/fpcsrc" >&2 ||
      fail "could not fetch the source package fpc=$version from the machine's apt sources"
    touch "$dir/ready"
  fi
  echo "$dir/fpcsrc"
}

copy_tree() {
  local source=$1 tree=$2
  [ -f "$tree/.kiln-test-copied" ] && return 0
  rm -rf "$tree"
  mkdir -p "$(dirname "$tree")"
  cp -a "$source" "$tree.partial"
  touch "$tree.partial/.kiln-test-copied"
  mv "$tree.partial" "$tree"
}

# The layout of an upstream installation: the compiler, its messages and units under
# lib/fpc/<version>, and the drivers in bin.
make_base() {
  local local=$1 fpclib=$2 driver=$3 version=$4
  local base="$local/lib/fpc/$version"
  [ -x "$fpclib/ppcx64" ] || fail "there is no compiler at $fpclib/ppcx64"
  mkdir -p "$base/units" "$local/bin"
  cp "$fpclib/ppcx64" "$base/ppcx64"
  cp -a "$fpclib/msg" "$base/msg"
  ln -s "$fpclib/units/x86_64-linux" "$base/units/x86_64-linux"
  ln -s "/usr/local/lib/fpc/$version/ppcx64" "$local/bin/ppcx64"
  cp -L "$driver" "$local/bin/fpc"
}

# A bare repository whose one commit is the tree, made without writing into the tree.
make_repository() {
  local source=$1 gitdir=$2
  exec 8> "$gitdir.lock"
  flock 8
  [ -f "$gitdir/kiln-test-ready" ] && return 0
  rm -rf "$gitdir"
  local git=(git -c user.name=Kiln -c user.email=kiln@localhost -c core.autocrlf=false --git-dir="$gitdir" --work-tree="$source")
  git init -q --bare "$gitdir"
  "${git[@]}" add -A
  "${git[@]}" commit -q -m "Free Pascal sources"
  touch "$gitdir/kiln-test-ready"
}

case "${1:-}" in
source) fetch_source "$2" "$3" ;;
tree) copy_tree "$2" "$3" ;;
base) make_base "$2" "$3" "$4" "$5" ;;
inside)
  local_dir=$2
  shift 3
  mount --make-rprivate /
  mount --bind "$local_dir" /usr/local
  exec "$@"
  ;;
as-user)
  local_dir=$2 etc=$3 uid=$4
  shift 5
  mount --make-rprivate /
  mount --bind "$local_dir" /usr/local
  for name in passwd shadow group sudoers sudoers.d; do
    mount --bind "$etc/$name" "/etc/$name"
  done
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
  ;;
repository) make_repository "$2" "$3" ;;
*) fail "unknown command ${1:-}" ;;
esac
