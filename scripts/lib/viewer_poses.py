#!/usr/bin/python3
"""Prints the viewer's poses at some ticks of a `proximity frames --json` run as proximity options.

usage: viewer_poses.py FRAMES_JSON TICK...

One line per tick: `--rot1 R --pos1 T --rot2 R --pos2 T`, every number in the shortest form that
reads back to the same double. The rotations are made from the recorded spins as the viewer makes
them (degrees / 180 * pi, then cos and sin), here, once: a program given these options queries
exactly these poses, whatever its own libm would have made of the spins.
"""
import json
import math
import sys

PI = 3.141592653589793


def radians(degrees):
    return degrees / 180 * PI


def numbers(values):
    return ",".join(repr(float(v)) for v in values)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    wanted = [int(t) for t in sys.argv[2:]]
    frames = {}
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            if "tick" in record:
                frames[record["tick"]] = record
    for tick in wanted:
        r = frames[tick]
        a, b = radians(r["first_spin"]), radians(r["second_spin"])
        c1, s1, c2, s2 = math.cos(a), math.sin(a), math.cos(b), math.sin(b)
        rot1 = [c1, -s1, 0, s1, c1, 0, 0, 0, 1]  # about +z, as FirstRotation
        rot2 = [c2, 0, s2, 0, 1, 0, -s2, 0, c2]  # about +y, as SecondRotation
        print(f"--rot1 {numbers(rot1)} --pos1 {numbers(r['first_pos'])} "
              f"--rot2 {numbers(rot2)} --pos2 {numbers(r['second_pos'])}")


if __name__ == "__main__":
    main()
