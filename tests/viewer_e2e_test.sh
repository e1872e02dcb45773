#!/usr/bin/env bash
# The real viewer, started and driven as a user would, on an Xvfb of its own: the window, its
# pictures, the animation and the pause, the camera keys, the wheel and a drag, and a 20-second run
# with nothing on standard error. Screenshots are compared with ImageMagick.
#
# usage: viewer_e2e_test.sh VIEWER DATA_DIR
set -u

viewer=$(realpath "$1")
data_dir=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

if [ -z "${VIEWER_E2E_ON_DISPLAY:-}" ]; then
  # Never on the user's own desktop: the keys and clicks below would land there.
  VIEWER_E2E_ON_DISPLAY=1 exec "$here/with_display.sh" --private bash "$0" "$@"
fi

work=$(mktemp -d)
viewer_pid=
cleanup() {
  [ -n "$viewer_pid" ] && kill "$viewer_pid" 2>/dev/null
  if [ -n "${KEEP_SHOTS:-}" ]; then echo "screenshots kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

shot() { import -window "$window" "png:$work/$1.png"; }
# Pixels that differ between two screenshots.
differing() { compare -metric AE "$work/$1.png" "$work/$2.png" null: 2>&1 | cut -d' ' -f1; }
# Box around everything that is not background: "W H X Y".
picture_box() {
  convert "$work/$1.png" -fuzz 6% -format '%@' info: | sed 's/[x+]/ /g'
}
box_field() {  # box_field SHOT FIELD: 1 width, 2 height, 3 left, 4 top, 5 centre x, 6 centre y
  local w h x y
  read -r w h x y < <(picture_box "$1")
  case $2 in
    1) echo "$w" ;; 2) echo "$h" ;; 3) echo "$x" ;; 4) echo "$y" ;;
    5) echo $((x + w / 2)) ;; 6) echo $((y + h / 2)) ;;
  esac
}
# Share of a region's pixels that are lit grey (nearly equal channels, not dark), in percent.
grey_percent() {  # grey_percent SHOT GEOMETRY
  convert "$work/$1.png" -crop "$2" +repage \
    -fx '(max(r,max(g,b)) > 0.1 && max(r,max(g,b)) - min(r,min(g,b)) < 0.05) ? 1 : 0' \
    -format '%[fx:100*mean]' info:
}
gt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= t) }'; }
alive() { kill -0 "$viewer_pid" 2>/dev/null; }
key() { xdotool key --delay 15 "$@"; sleep 0.4; }
# While paused only the input moves the picture, and a loaded machine may take a while to draw it:
# takes screenshots until two in a row are the same (at most about 10 s), and keeps the last as NAME.
settled() {  # settled NAME
  shot "$1"
  for _ in $(seq 1 40); do
    sleep 0.25
    shot "$1.next"
    if [ "$(differing "$1" "$1.next")" -eq 0 ]; then return; fi
    mv "$work/$1.next.png" "$work/$1.png"
  done
}
# Whether the picture still moves: two screenshots half a second apart differ, tried a few times so
# that a frame late to come on a loaded machine does not count as a stopped animation.
moving() {  # moving NAME
  for _ in $(seq 1 8); do
    shot "$1_a"; sleep 0.5; shot "$1_b"
    if [ "$(differing "$1_a" "$1_b")" -gt 0 ]; then return 0; fi
  done
  return 1
}

# --- started from a folder without the meshes: one line naming the file, a failure status -----------
mkdir "$work/empty"
(cd "$work/empty" && timeout 20 "$viewer" >"$work/empty.out" 2>"$work/empty.err")
status=$?
check "without bunny.obj the viewer exits with a failure status ($status)" \
  test "$status" -ne 0 -a "$status" -ne 124
check "its message names bunny.obj: $(head -c 200 "$work/empty.err")" grep -q 'bunny\.obj' "$work/empty.err"
check "the message is one line" test "$(wc -l <"$work/empty.err")" -eq 1

# --- started from data/: the window and both meshes --------------------------------------------------
(cd "$data_dir" && exec "$viewer" >"$work/viewer.out" 2>"$work/viewer.err") &
viewer_pid=$!
started=$SECONDS
window=$(timeout 60 xdotool search --sync --name '^display$' | head -n 1)
if [ -z "$window" ]; then
  fail "the window titled \"display\" appears"
  cat "$work/viewer.err"
  exit 1
fi
pass "the window titled \"display\" appears"
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
check "the window is 800 x 600 ($geometry)" test "$geometry" = 800x600
xdotool mousemove --window "$window" 400 580
xdotool windowfocus --sync "$window" 2>/dev/null
# The first frames come once both meshes are drawn: wait for them (a slow, sanitized build included).
for _ in $(seq 1 40); do
  sleep 0.25
  shot start
  left=$(grey_percent start 400x600+0+0)
  right=$(grey_percent start 400x600+400+0)
  gt "$left" 3 && gt "$right" 3 && break
done
check "a lit mesh left of the centre (grey: $left%)" gt "$left" 3
check "a lit mesh right of the centre (grey: $right%)" gt "$right" 3
corners=$(convert "$work/start.png" -format '%[fx:255*max(p{0,0}.r,max(p{0,0}.g,p{0,0}.b))] %[fx:255*max(p{799,0}.r,max(p{799,0}.g,p{799,0}.b))] %[fx:255*max(p{0,599}.r,max(p{0,599}.g,p{0,599}.b))] %[fx:255*max(p{799,599}.r,max(p{799,599}.g,p{799,599}.b))]' info:)
check "on a black background (corners: $corners)" test "$corners" = "0 0 0 0"

# --- animation and pause -------------------------------------------------------------------------------
check "while running, two screenshots half a second apart differ" moving run
key space
settled paused_a; sleep 0.5; shot paused_b
check "after the space bar they are the same" test "$(differing paused_a paused_b)" -eq 0
key space
check "after a second space bar they differ again" moving resumed

# --- camera: strafe, wheel, drag (paused, so only the input moves the picture) -------------------------
key space
settled base
base_x=$(box_field base 5)
base_w=$(box_field base 1)
key --repeat 20 a
settled strafed_a
check "'a' shifts the picture right ($base_x -> $(box_field strafed_a 5))" \
  gt "$(box_field strafed_a 5)" $((base_x + 20))
# A sideways move changes no point's height or depth in the view, so the picture's rows stay put.
check "'a' moves nothing up or down" test "$(box_field strafed_a 4) $(box_field strafed_a 2)" = "$(box_field base 4) $(box_field base 2)"
key --repeat 40 d
settled strafed_d
check "'d' shifts it left ($base_x -> $(box_field strafed_d 5))" \
  gt $((base_x - 20)) "$(box_field strafed_d 5)"
key --repeat 20 a
settled strafed_back
check "as many 'a' as 'd' bring it back ($base_x -> $(box_field strafed_back 5))" \
  near "$(box_field strafed_back 5)" "$base_x" 2

xdotool click --repeat 10 --delay 20 5
settled zoomed_out
check "the wheel turned back makes the meshes smaller ($base_w -> $(box_field zoomed_out 1))" \
  gt $((base_w - 20)) "$(box_field zoomed_out 1)"
xdotool click --repeat 20 --delay 20 4
settled zoomed_in
check "the wheel turned forward makes them larger ($base_w -> $(box_field zoomed_in 1))" \
  gt "$(box_field zoomed_in 1)" $((base_w + 20))
xdotool click --repeat 10 --delay 20 5
settled before_drag
drag_x=$(box_field before_drag 5)
drag_y=$(box_field before_drag 6)
xdotool mousemove --window "$window" 400 300
sleep 0.2
xdotool mousedown 1
sleep 0.2
xdotool mousemove --window "$window" 410 300
sleep 0.2
xdotool mouseup 1
settled dragged
check "a left-button drag to the right turns the view right: the picture moves left ($drag_x -> $(box_field dragged 5))" \
  gt $((drag_x - 30)) "$(box_field dragged 5)"
check "a sideways drag does not move the picture up or down" near "$(box_field dragged 6)" "$drag_y" 6

# --- a long run: animating for 20 seconds, nothing on standard error -----------------------------------
key space
for _ in $(seq 1 ${VIEWER_E2E_RUN_SECONDS:-20}); do
  alive || break
  sleep 1
done
check "the viewer is still running after $((SECONDS - started)) s, the last ${VIEWER_E2E_RUN_SECONDS:-20} animating" alive
check "nothing on standard error: $(head -c 300 "$work/viewer.err")" test ! -s "$work/viewer.err"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed (KEEP_SHOTS=1 keeps the screenshots)"
  exit 1
fi
echo "all checks passed"
