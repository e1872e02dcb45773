#!/usr/bin/env bash
# Usage: valgrind_frames.sh PROXIMITY DATA_DIR
# Replays 200 ticks of the viewer headless under valgrind with the shipped meshes, read from data/ as
# the viewer reads them. Fails on any memory error or definite leak valgrind reports, and on a failed
# run; skips (77) when valgrind is not installed.
set -euo pipefail
exe=$1
data=$2
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind is not installed (scripts/install-deps installs it)"
  exit 77
fi
cd "$data"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --track-origins=yes \
  --quiet "$exe" frames bunny.obj wt_teapot.obj --ticks 200 --json >"$out"
# The run must have done its work: 201 frame lines and the summary.
lines=$(wc -l <"$out")
if [ "$lines" -ne 202 ]; then
  echo "expected 202 lines of output, got $lines" >&2
  exit 1
fi
echo "valgrind: clean over 201 frames"
