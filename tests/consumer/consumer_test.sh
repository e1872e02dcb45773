#!/usr/bin/env bash
# Installs the package from a build tree and builds tests/consumer against it: a program with a global
# Vec3 and Dot of its own. Then checks that the installed archives define no symbol outside namespace
# pqp but the C++ runtime's instantiations and oneTBB's inline functions, which any program may hold
# as well.
#
# usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR
set -euo pipefail
build_dir=$1
consumer_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
out=$("$work/build/consumer")
echo "$out"
if [ "$out" != "own 1014, library 14, distance 3" ]; then
  echo "FAIL: expected \"own 1014, library 14, distance 3\"" >&2
  failures=$((failures + 1))
fi

# Decided on the mangled names, which say unambiguously which namespace a name lives in (demangled, a
# template's return type comes first): pqp, std (St and its abbreviations Sa, Sb, Ss, Si, So, Sd),
# __gnu_cxx or tbb, possibly behind a vtable/typeinfo/guard prefix (_ZTV, _ZTI, _ZTS, _ZGV), a
# local-entity prefix (_ZZ) and the N, cv and ref qualifiers of a nested name. DW.ref.__gxx_personality_v0 is the
# compiler's reference to the C++ runtime's exception personality; DW.ref._ZTI... a catch clause's reference to the
# typeinfo of the type it catches, allowed for pqp's types and the standard library's (catch (std::exception&)).
allowed='^(_Z(TV|TT|TI|TS|GV)?Z?N?[rVK]*[RO]?(3pqp|St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx|3tbb)|DW\.ref\.(__gxx_personality_v0|_ZTIN?(3pqp|St)[0-9A-Za-z_]*)$)'
foreign() {  # foreign: the defined global symbols on standard input that are not allowed
  awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | grep -Ev "$allowed" || true
}

# The filter itself, on names it must reject and names it must keep.
rejected=$(printf '%s T 0 1\n' _Z3DotRK4Vec3S1_ _ZTV4Vec3 main _ZN4math3DotEv _ZZ4mainE1x DW.ref._ZTI4Vec3 |
  foreign | wc -l)
kept=$(printf '%s W 0 1\n' _ZN3pqp3DotERKNS_4Vec3ES2_ _ZNK3pqp9PQP_Model4SizeEv _ZTVN3pqp4mesh8ObjErrorE \
  _ZNSt6vectorIiSaIiEED2Ev _ZStplIcSt11char_traitsIcESaIcEENSt7__cxx1112basic_stringIT_T0_T1_EEPKS5_OS8_ \
  _ZZNSt8__detail18__to_chars_10_implIjEEvPcjT_E8__digits DW.ref.__gxx_personality_v0 \
  _ZN3tbb6detail2d110task_arena9terminateEv DW.ref._ZTISt9exception | foreign | wc -l)
if [ "$rejected" -ne 6 ] || [ "$kept" -ne 0 ]; then
  echo "FAIL: the symbol filter rejects $rejected of 6 foreign names and $kept of 9 allowed ones" >&2
  failures=$((failures + 1))
fi

archives=$(find "$work/prefix" -name 'libpqp*.a' | sort)
for name in libpqp.a libpqp_mesh.a; do
  grep -q "/$name\$" <<<"$archives" || { echo "FAIL: $name is not installed" >&2; failures=$((failures + 1)); }
done
for archive in $archives; do
  bad=$(nm --defined-only -g --format=posix "$archive" | foreign)
  defined=$(nm -C --defined-only -g "$archive" | grep -c ' [A-Za-z] ' || true)
  if [ -n "$bad" ]; then
    echo "FAIL: $(basename "$archive") defines symbols outside pqp::" >&2
    c++filt <<<"$bad" >&2
    failures=$((failures + 1))
  else
    echo "ok: $(basename "$archive"): $defined defined symbols, all in pqp:: or the C++ runtime's"
  fi
done

[ "$failures" -eq 0 ]
