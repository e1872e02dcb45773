#!/usr/bin/env bash
# A newcomer's first hour, as the README tells it, on a fresh clone of the repository's HEAD (committed
# work only): scripts/run with no display builds the two programs and saves a screenshot; with the
# programs on PATH, `proximity info` names the scale it read bunny.obj at, `proximity collide --count`
# prints one line; the install recipe builds examples/hello against the installed package; the README's
# pip route, run as written, installs the Python package into a fresh virtual environment, whose
# `proximity` command and the two examples then run from the activated environment.
# CMAKE_BUILD_PARALLEL_LEVEL caps the Release build's and pip's compile jobs (2 unless set).
#
# usage: newcomer_test.sh SOURCE_DIR
set -u
source_dir=$(realpath "$1")

if ! git -C "$source_dir" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  echo "skipped: $source_dir is not a git repository with a commit"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# --depth 1 over file://: the checked-out tree and nothing of the source's build folders or history.
if ! git clone --quiet --depth 1 "file://$source_dir" "$work/clone"; then
  fail "git clone of $source_dir"
  exit 1
fi
clone=$work/clone
cd "$clone"

# --- scripts/run, no display: the build, then a screenshot on an Xvfb of its own ---------------------
env -u DISPLAY CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" scripts/run >"$work/run.out" 2>&1
status=$?
check "scripts/run without a display exits 0 ($status)" test "$status" -eq 0
[ "$status" -eq 0 ] || tail -n 30 "$work/run.out"
shot=$(tail -n 1 "$work/run.out")
check "it prints the screenshot's path last ($shot)" test "$shot" = "$clone/build/screenshot.png"
size=$(identify -format '%w %h' "$clone/build/screenshot.png" 2>/dev/null)
check "the screenshot is the 800 x 600 window (${size:-no picture})" test "$size" = "800 600"

# --- the programs where the README says, put on PATH as it says --------------------------------------
for program in build/release/app/proximity-viewer build/release/tools/proximity; do
  check "$program is built" test -x "$program"
done
export PATH="$clone/build/release/app:$clone/build/release/tools:$PATH"

proximity info data/bunny.obj >"$work/info.out" 2>&1
status=$?
check "proximity info data/bunny.obj exits 0 ($status)" test "$status" -eq 0
# Some line naming the scale holds the number 0.01, however many digits it is printed with.
names_scale() {
  awk 'tolower($0) ~ /scale/ {
         n = split($0, parts, /[^-+.0-9eE]+/)
         for (i = 1; i <= n; i++)
           if (parts[i] ~ /^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$/ && parts[i] + 0 > 0.01 - 1e-12 && parts[i] + 0 < 0.01 + 1e-12)
             found = 1
       }
       END { exit !found }' "$work/info.out"
}
check "it names the scale it used, 0.01: $(grep -i scale "$work/info.out" | head -n 3 | tr '\n' ' ')" names_scale

(cd data && proximity collide bunny.obj wt_teapot.obj --count) >"$work/count.out" 2>"$work/count.err"
status=$?
check "proximity collide bunny.obj wt_teapot.obj --count exits 0 ($status): $(head -c 200 "$work/count.err")" \
  test "$status" -eq 0
check "it prints exactly one line: $(head -n 3 "$work/count.out" | tr '\n' '|')" \
  test "$(wc -l <"$work/count.out")" -eq 1

# --- the install recipe -----------------------------------------------------------------------------
installed() {
  cmake --install build/release --prefix "$work/prefix" >"$work/install.out" 2>&1 &&
    cmake -S examples/hello -B "$work/hello" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/hello.out" 2>&1 &&
    cmake --build "$work/hello" >>"$work/hello.out" 2>&1
}
if installed; then
  pass "cmake --install build/release, then examples/hello built against it"
  out=$("$work/hello/hello")
  check "hello answers: $out" test "$out" = "pairs 1, first (0, 0), distance 2"
else
  fail "cmake --install build/release, then examples/hello built against it"
  cat "$work/install.out" "$work/hello.out" 2>/dev/null | tail -n 30
fi

# --- the README's pip route, its shell block run as written ---------------------------------------------
# The block after "With pip" in the README's Python section. Its own commands are the test: a README
# that drifts from what works fails here.
route=$(awk '/^## Python/ { python = 1 } python && /With pip/ { pip = 1 }
             pip && /^ *```sh/ { inside = 1; next } inside && /^ *```/ { exit } inside { sub(/^  /, ""); print }' README.md)
check "the README's Python section has a pip block: $(echo "$route" | head -n 1)" test -n "$route"
# The same shell runs the block and then reports which proximity its PATH finds: the environment's.
printf 'set -ex\n%s\ncommand -v proximity >"%s"\n' "$route" "$work/which.out" >"$work/route.sh"
env XDG_CACHE_HOME="$work/cache" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
  bash "$work/route.sh" >"$work/route.out" 2>&1
status=$?
check "the README's pip route runs as written and exits 0 ($status)" test "$status" -eq 0
[ "$status" -eq 0 ] || tail -n 40 "$work/route.out"
check "pip built out of the source tree: $(git status --porcelain --ignored python | tr '\n' ' ')" \
  test -z "$(git status --porcelain --ignored python)"
check "the activated environment's proximity is the package's: $(cat "$work/which.out" 2>/dev/null)" \
  test "$(cat "$work/which.out" 2>/dev/null)" = "$clone/build/venv/bin/proximity"
version=$("$clone/build/release/tools/proximity" --version)
check "proximity --version in the environment prints the build's \"$version\"" \
  grep -qxF "$version" "$work/route.out"
check "sweep.py checked its answers: $(grep -m 1 '^checked' "$work/route.out")" \
  grep -q '^checked 300 answers against the serial query: all equal$' "$work/route.out"
check "cycle_plot.py wrote a PNG: $(grep -m 1 '^wrote' "$work/route.out")" \
  test "$(head -c 8 build/cycle_plot.png 2>/dev/null | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a"
# Run from outside the environment: the command still runs the shipped program, and its exit status
# is the program's (2 for an unknown command, as cli.md says).
"$clone/build/venv/bin/proximity" no-such-command >/dev/null 2>&1
status=$?
check "venv/bin/proximity passes the program's exit status through (2: $status)" test "$status" -eq 2

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
