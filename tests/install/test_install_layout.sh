#!/usr/bin/env bash
# The install test: test_install_layout.sh BUILD_DIR SOURCE_DIR VERSION
#
# Installs the build into a staging root (DESTDIR, prefix /usr) and checks the installed tree with
# check_installed.sh. The checks run with the source and build trees hidden (an empty folder
# mounted over each, in a mount namespace of their own), so that a program that still looked
# there for its data would fail. Where no mount namespace can be had (not root, no user
# namespaces) the checks run with the trees in view, and say so.
set -euo pipefail
build="$(cd "$1" && pwd -P)"
source="$(cd "$2" && pwd -P)"
version="$3"
here="$(cd "$(dirname "$0")" && pwd -P)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kvst-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
case "$(cd "$scratch" && pwd -P)/" in
  "$source"/* | "$build"/*)
    echo "install test: the staging folder $scratch lies inside the source or build tree; set TMPDIR elsewhere" >&2
    exit 1 ;;
esac

DESTDIR="$scratch/stage" cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; echo "install test: cmake --install failed" >&2; exit 1; }
# The check script is copied out too: its own folder is hidden with the source tree.
cp "$here/check_installed.sh" "$scratch/check_installed.sh"

checks=(bash "$scratch/check_installed.sh" "$scratch/stage/usr" 127.0.229.1 "$version")
# The build tree first: it may lie inside the source tree, which the second mount then hides.
hide='mount -t tmpfs -o size=1m kvst-hidden "$2" && mount -t tmpfs -o size=1m kvst-hidden "$1" && shift 2 && exec "$@"'
status=0
if unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private sh -c "$hide" hide "$source" "$build" "${checks[@]}" || status=$?
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  unshare --user --map-root-user --mount sh -c "$hide" hide "$source" "$build" "${checks[@]}" || status=$?
else
  echo "install test: no mount namespace here; the source and build trees stay in view" >&2
  "${checks[@]}" || status=$?
fi
exit "$status"
