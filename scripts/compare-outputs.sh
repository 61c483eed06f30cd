#!/usr/bin/env bash
# Builds dxesim at COMMIT in a temporary worktree and at the working tree, then diffs what each
# prints for every shipped board: the --trace JSON Lines, the --timeline, the --json report, the
# text report with --trace-text, and the `faults` walk. Exit status 0 when all are the same.
#
#   scripts/compare-outputs.sh COMMIT [BOARD.toml ...]
#
# BASE_BUILD names an existing build of COMMIT to reuse; HEAD_BUILD the working tree's build folder
# (default build-compare/, configured without the .efi).
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 COMMIT [BOARD.toml ...]" >&2
  exit 2
fi
commit=$1
shift
repo=$(git rev-parse --show-toplevel)
jobs=${JOBS:-4}
work=$(mktemp -d)
trap 'git -C "$repo" worktree remove --force "$work/tree" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

build() {  # build SOURCE_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DEDID_BUILD_IMAGE=OFF >/dev/null
  cmake --build "$2" -j "$jobs" --target dxesim >/dev/null
}

base_build=${BASE_BUILD:-}
if [[ -z $base_build ]]; then
  git -C "$repo" worktree add --detach -q "$work/tree" "$commit"
  base_build=$work/base-build
  echo "building $commit ..."
  build "$work/tree" "$base_build"
fi
head_build=${HEAD_BUILD:-$repo/build-compare}
echo "building the working tree in $head_build ..."
build "$repo" "$head_build"

boards=("$@")
if [[ ${#boards[@]} -eq 0 ]]; then boards=("$repo"/Boards/*.toml); fi

run_all() {  # run_all DXESIM OUT_DIR
  mkdir -p "$2"
  for b in "${boards[@]}"; do
    local n
    n=$(basename "$b" .toml)
    # Exit statuses are part of the output: a board that fails on purpose must still fail.
    (cd "$(dirname "$b")" && "$1" boot "$b" --trace "$2/$n.trace.jsonl" --timeline "$2/$n.timeline.json" \
      --trace-text >"$2/$n.report.txt" 2>&1; echo "exit $?" >>"$2/$n.report.txt") || true
    (cd "$(dirname "$b")" && "$1" boot "$b" --json >"$2/$n.report.json" 2>&1; echo "exit $?" >>"$2/$n.report.json") || true
    (cd "$(dirname "$b")" && "$1" faults "$b" >"$2/$n.faults.txt" 2>&1; echo "exit $?" >>"$2/$n.faults.txt") || true
  done
  "$1" >"$2/builtin.report.txt" 2>&1 || true
}

run_all "$base_build/bin/dxesim" "$work/base"
run_all "$head_build/bin/dxesim" "$work/head"

if diff -r "$work/base" "$work/head" >"$work/diff.txt"; then
  echo "same outputs on ${#boards[@]} boards ($(ls "$work/head" | wc -l) files compared)"
else
  head -n 80 "$work/diff.txt"
  echo "outputs differ (see above)" >&2
  exit 1
fi
