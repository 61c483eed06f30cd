#!/usr/bin/env bash
# disk-room.sh GIB DIR...: warn, before a build, when the file system holding the build folders
# has less than GIB GiB free and the folders are not built yet: the build would stop part-way
# with "No space left on device", and this says why first. A warning only; the build goes on.
set -euo pipefail
need_gib=$1
shift
have_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
built_kib=0
for dir in "$@"; do
  [ -d "$dir" ] && built_kib=$((built_kib + $(du -sk "$dir" | cut -f1)))
done
need_kib=$((need_gib * 1024 * 1024 - built_kib))
if [ "$need_kib" -gt "$have_kib" ]; then
  echo "warning: the builds of make test take about ${need_gib} GiB of disk; $((have_kib / 1024)) MiB free here" >&2
fi
exit 0
