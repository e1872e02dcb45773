#!/usr/bin/env bash
# Every compile line of the build carries -ffp-contract=off, exactly once, and nothing that would let
# the compiler change the arithmetic (-ffast-math, -march=native, another contraction mode). A target
# that forgot to link the library, where the flag comes from, fails here.
#
# usage: compile_flags_test.sh BUILD_DIR/compile_commands.json
set -euo pipefail
commands=$1
[ -s "$commands" ] || { echo "no compile commands in $commands" >&2; exit 1; }

total=0
bad=0
while IFS= read -r line; do
  total=$((total + 1))
  off=$(awk '{ print gsub(/-ffp-contract=off/, "") }' <<<"$line")
  if [ "$off" -ne 1 ] || grep -Eq -- '-ffast-math|-march=native|-ffp-contract=(fast|on)|-Ofast' <<<"$line"; then
    bad=$((bad + 1))
    echo "FAIL ($off times -ffp-contract=off): ${line:0:400}"
  fi
done < <(grep '"command":' "$commands")

echo "$total compile lines, $bad of them with the arithmetic flags wrong"
[ "$total" -gt 0 ] && [ "$bad" -eq 0 ]
