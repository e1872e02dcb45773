#!/usr/bin/python3
"""Compares two streams of `proximity ... --json` records field by field, exactly.

usage: compare_answers.py EXPECTED ACTUAL [LABEL]

Each line of both files is one JSON object. Every field is compared, nested lists and objects
included, numbers as the doubles they read back to (shown by their repr), except the fields that
hold run times. The first difference is printed with its record (its tick, for `frames`) and the
path of its field, and the exit status is 1; a match prints nothing and exits 0.
"""
import json
import math
import sys

# Wall-clock figures: the only fields that may differ between two runs of the same build.
TIMING_FIELDS = {"frame_seconds", "median_frame_seconds", "max_frame_seconds", "build_seconds",
                 "query_seconds_median"}


def number_text(value):
    return repr(value)


def same_number(a, b):
    # Two doubles are the same when their bits are: 0.0 and -0.0 differ (non-finite values are
    # written as null and compared as such).
    if isinstance(a, float) or isinstance(b, float):
        fa, fb = float(a), float(b)
        return fa == fb and math.copysign(1.0, fa) == math.copysign(1.0, fb)
    return a == b


def first_difference(a, b, path):
    """The path and both values of the first field where a and b differ, or None."""
    if isinstance(a, dict) and isinstance(b, dict):
        keys_a = [k for k in a if k not in TIMING_FIELDS]
        keys_b = [k for k in b if k not in TIMING_FIELDS]
        if keys_a != keys_b:
            return path or "(fields)", keys_a, keys_b
        for key in keys_a:
            found = first_difference(a[key], b[key], f"{path}.{key}" if path else key)
            if found:
                return found
        return None
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{path} (length)", len(a), len(b)
        for i, (x, y) in enumerate(zip(a, b)):
            found = first_difference(x, y, f"{path}[{i}]")
            if found:
                return found
        return None
    numeric = (int, float)
    if isinstance(a, numeric) and isinstance(b, numeric) and not isinstance(a, bool) and not isinstance(b, bool):
        return None if same_number(a, b) else (path, number_text(a), number_text(b))
    if type(a) is not type(b) or a != b:
        return path, repr(a), repr(b)
    return None


def parse_int(text):
    # %.17g writes a negative zero as "-0", which is a different double from "0".
    return -0.0 if text == "-0" else int(text)


def records(path):
    with open(path, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    out = []
    for number, line in enumerate(lines, 1):
        try:
            out.append(json.loads(line, parse_int=parse_int))
        except json.JSONDecodeError as error:
            sys.exit(f"{path}:{number}: not JSON ({error})")
    return out


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip().splitlines()[2])
    expected, actual = records(sys.argv[1]), records(sys.argv[2])
    label = sys.argv[3] if len(sys.argv) == 4 else sys.argv[2]
    if not expected:
        sys.exit(f"{label}: {sys.argv[1]} holds no records")
    for index in range(max(len(expected), len(actual))):
        if index >= len(expected) or index >= len(actual):
            print(f"{label}: {len(expected)} records expected, {len(actual)} found")
            return 1
        a, b = expected[index], actual[index]
        found = first_difference(a, b, "")
        if found:
            where = f"tick {a['tick']}" if isinstance(a, dict) and "tick" in a else f"record {index + 1}"
            field, want, got = found
            print(f"{label}: {where}, field {field}: expected {want}, found {got}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
