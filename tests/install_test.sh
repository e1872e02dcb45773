#!/usr/bin/env bash
# Installs the package from a build tree, then configures, builds and runs examples/hello against it
# with find_package, as another project would: hello on the library alone, obj_hello on the OBJ model
# too, its answers checked against the face lines of the files and against `proximity` of the same
# build. The examples' compile lines must carry the library's arithmetic flag as well.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR PROXIMITY
set -euo pipefail
build_dir=$1
source_dir=$2
proximity=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/examples/hello" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$work/build" >/dev/null
bash "$source_dir/tests/compile_flags_test.sh" "$work/build/compile_commands.json"

out=$("$work/build/hello")
echo "$out"
[ "$out" = "pairs 1, first (0, 0), distance 2" ]

cd "$source_dir/data"
out=$("$work/build/obj_hello" bunny.obj wt_teapot.obj)
echo "$out"
faces1=$(grep -c '^f ' bunny.obj)
faces2=$(grep -c '^f ' wt_teapot.obj)
pairs=$("$proximity" collide bunny.obj wt_teapot.obj --pos1 0,0,0 --pos2 0,0,0 --spin1 0 --spin2 0 --json |
        sed -n 's/.*"num_pairs":\([0-9]*\).*/\1/p')
expected="bunny.obj $faces1 triangles, wt_teapot.obj $faces2 triangles, pairs $pairs, distance 0"
if [ "$out" != "$expected" ]; then
  echo "expected: $expected" >&2
  exit 1
fi
