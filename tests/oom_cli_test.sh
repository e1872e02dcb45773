#!/usr/bin/env bash
# `proximity` on a mesh too large for the memory it may use: every run either answers in full or stops
# with a non-zero exit, nothing on standard output, and at most the library's one message and one line
# of its own naming the file. (It once printed a message for every triangle it could not add and went
# on to answer for the triangles it had.)
set -euo pipefail
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk 'BEGIN { n = 400000;
  for (k = 0; k < n; k++) printf "v %d 0 0\nv %d 1 0\nv %d 0 1\n", k, k, k;
  for (k = 0; k < n; k++) printf "f %d %d %d\n", 3 * k + 1, 3 * k + 2, 3 * k + 3 }' > "$work/big.obj"

failed=0
stopped=0
for limit_mb in 40 120 160 200 280 600; do
  for command in info collide; do
    args=("$work/big.obj")
    [ "$command" = collide ] && args+=("$work/big.obj" --pos2 1e7,0,0 --count)
    set +e
    (ulimit -v $((limit_mb * 1024)); exec "$exe" "$command" "${args[@]}" >"$work/out" 2>"$work/err")
    status=$?
    set -e
    lines=$(wc -l <"$work/err")
    if [ "$status" -eq 0 ]; then
      if [ ! -s "$work/out" ] || [ "$lines" -ne 0 ]; then
        echo "FAIL: $command at $limit_mb MB exited 0 without a clean answer"; cat "$work/err"; failed=1
      fi
    else
      stopped=$((stopped + 1))
      if [ "$status" -ne 2 ] || [ -s "$work/out" ] || [ "$lines" -gt 2 ] || ! tail -n 1 "$work/err" | grep -q "big.obj"; then
        echo "FAIL: $command at $limit_mb MB: exit $status, $lines lines on stderr:"; head -n 5 "$work/err"
        echo "stdout:"; head -c 200 "$work/out"; echo; failed=1
      fi
    fi
  done
done
# Some limits must be too small, or nothing was shown.
[ "$stopped" -gt 0 ] || { echo "FAIL: no limit was small enough to stop the program"; failed=1; }
[ "$failed" -eq 0 ] && echo "ok: $stopped runs stopped cleanly, the others answered in full"
exit "$failed"
