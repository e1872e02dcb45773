#!/usr/bin/env bash
# Runs a command that needs an X display: on $DISPLAY when one is set, otherwise on an Xvfb of its own
# (started on a free display number, ended with the command). --private always starts its own Xvfb.
# Listing GoogleTest cases needs no display, so --gtest_list_tests runs the command as it is.
set -u

private=0
if [ "${1:-}" = --private ]; then private=1; shift; fi
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if [ "$private" -eq 0 ] && [ -n "${DISPLAY:-}" ]; then exec "$@"; fi

if ! command -v Xvfb >/dev/null 2>&1; then
  if command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
  fi
  echo "with_display.sh: no display and no Xvfb (scripts/install-deps installs it)" >&2
  exit 1
fi

work=$(mktemp -d)
xvfb_pid=
child=
cleanup() {
  [ -n "$child" ] && kill "$child" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# -displayfd: Xvfb picks a free display itself and writes its number once it accepts connections, so
# parallel runs never race for the same number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "with_display.sh: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"

"$@" &
child=$!
wait "$child"
status=$?
child=
exit "$status"
