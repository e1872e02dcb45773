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

here=$(dirname "$(realpath "$0")")
xvfb_who=with_display.sh
# shellcheck source=../scripts/lib/xvfb.sh
source "$here/../scripts/lib/xvfb.sh"

work=$(mktemp -d)
child=
cleanup() {
  [ -n "$child" ] && kill "$child" 2>/dev/null
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

xvfb_start "$work" || exit 1

"$@" &
child=$!
wait "$child"
status=$?
child=
exit "$status"
