#!/usr/bin/env bash
# Installs the library from a build tree, then configures, builds and runs examples/hello against the
# installed package with find_package, as another project would.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/examples/hello" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
out=$("$work/build/hello")
echo "$out"
[ "$out" = "pairs 1, first (0, 0), distance 2" ]
