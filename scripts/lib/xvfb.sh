# Starting and ending a private Xvfb, for the scripts and the tests that need an X display where there
# is none. Source it, then:
#   xvfb_start DIR   starts Xvfb (its display number and log kept in DIR), exports DISPLAY; on failure
#                    prints why on standard error, prefixed with $xvfb_who, and returns 1
#   xvfb_stop        ends it (safe to call when none was started)
# xvfb_pid holds the server's process id while it runs.

xvfb_pid=
xvfb_who=${xvfb_who:-xvfb}

xvfb_start() {
  local dir=$1
  # -displayfd: Xvfb picks a free display itself and writes its number once it accepts connections, so
  # parallel runs never race for the same number.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>"$dir/xvfb.log" &
  xvfb_pid=$!
  local _
  for _ in $(seq 1 200); do
    [ -s "$dir/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$dir/display" ]; then
    echo "$xvfb_who: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$dir/display")"
  export DISPLAY
}

xvfb_stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
  fi
  return 0
}
