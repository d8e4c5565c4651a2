#!/bin/sh
# Fails when a symbolic link committed to the repository points outside it:
# an absolute target, or a relative one that climbs out of the checkout,
# names a folder on one developer's machine.
# Usage: tools/check_tree_links.sh [source-dir]
set -eu
cd "${1:-$(dirname "$0")/..}"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: nothing to check"
  exit 0
fi
links=$(git ls-files -s | awk '$1 == "120000" { print $2 " " $4 }')
status=0
while read -r blob path; do
  [ -n "$blob" ] || continue
  target=$(git cat-file -p "$blob")
  case "$target" in
    /*)
      echo "absolute symbolic link: $path -> $target"
      status=1
      continue
      ;;
  esac
  resolved=$(realpath -m --relative-to=. "$(dirname "$path")/$target")
  case "$resolved" in
    .. | ../*)
      echo "symbolic link leaving the tree: $path -> $target"
      status=1
      ;;
  esac
done <<LINKS
$links
LINKS
exit $status
