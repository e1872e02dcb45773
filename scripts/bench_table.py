#!/usr/bin/env python3
"""Prints the benchmark's medians as Markdown: our queries beside the all-pairs oracles, Bullet and
CGAL with the ratios, then every other case (frame, kernels, build, ...) with its counters.

Usage: bench_table.py RESULTS.json

Cases named "<Query>/<Scene>/<Pose>/<Impl>" (tests/support/bench_scenes.h) are paired by query,
scene and pose; Google Benchmark's own name parts ("/min_time:...", "/real_time", ...) are ignored.
A ratio is the baseline's median time over ours: above 1, ours is faster.
"""
import json
import os
import platform
import re
import sys

# The rows of the first table, in this order: (query, our impl, label). Scenes and poses come in the
# order the benchmark registered them.
OURS = [("Collide", "pqp", "collide"), ("Distance", "pqp_cold", "distance cold"),
        ("Distance", "pqp_warm", "distance warm"), ("Distance", "pqp_prev_tick", "distance from tick − 1")]
QUERY_RE = re.compile(r"^(Collide|Distance)/([^/]+)/([^/]+)/([^/]+)$")


def triangles(scene):
    """Triangle counts of the two meshes (bunny, teapot): the shipped ones, refined by four per level,
    the level being the scene name's last digit (Shipped: 0)."""
    m = re.search(r"(\d)$", scene)
    level = int(m.group(1)) if m else 0
    return 3674 * 4 ** level, 992 * 4 ** level

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# Counters that describe the answer, shown beside the time of the cases without a pairing.
SKIP_COUNTERS = {"iterations", "real_time", "cpu_time", "time_unit", "name", "run_name", "run_type",
                 "aggregate_name", "aggregate_unit", "family_index", "per_family_instance_index",
                 "repetitions", "repetition_index", "threads", "label", "error_occurred",
                 "error_message"}


def base_name(run_name):
    """The case's own name: the run name without Google Benchmark's key:value parts."""
    return "/".join(p for p in run_name.split("/") if not re.match(r"^[a-z_]+:", p))


def format_seconds(s):
    if s is None:
        return "–"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return "%.3g %s" % (s / scale, unit)
    return "%.3g ns" % (s / 1e-9)


def format_ratio(baseline, ours):
    if baseline is None or ours is None or ours <= 0:
        return "–"
    r = baseline / ours
    return "%.3g×" % r if r < 1000 else "%.0f×" % r


def format_number(v):
    if isinstance(v, float):
        if v == int(v) and abs(v) < 1e15:
            return "%d" % int(v)
        return "%.6g" % v
    return str(v)


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores (nproc)" % (model, os.cpu_count() or 0)


def main(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        name = base_name(b.get("run_name", b["name"]))
        # With aggregates only, keep the median; a run without repetitions has only its own entry.
        if name in medians and b.get("run_type") != "aggregate":
            continue
        b["seconds"] = b["real_time"] * UNIT_SECONDS[b.get("time_unit", "ns")]
        medians[name] = b

    ctx = data.get("context", {})
    repetitions = max((b.get("repetitions", 1) for b in medians.values()), default=1)
    print("Medians of %d repetitions; %s; %s." % (repetitions, machine(), ctx.get("date", "")))
    print()

    used = set()
    # Scenes and their poses in the order of the results.
    scenes, poses = [], {}
    for name in medians:
        m = QUERY_RE.match(name)
        if m:
            scene, pose = m.group(2), m.group(3)
            if scene not in poses:
                scenes.append(scene)
                poses[scene] = []
            if pose not in poses[scene]:
                poses[scene].append(pose)

    def get(query, scene, pose, impl):
        name = "%s/%s/%s/%s" % (query, scene, pose, impl)
        if name in medians:
            used.add(name)
            return medians[name]
        return None

    def checks(cases):
        notes = []
        for impl, b in cases:
            if b is None or "agrees" not in b:
                continue
            against = "all-pairs" if b.get("oracle_all_pairs", 0) >= 1 else "pqp"
            if b["agrees"] >= 1:
                continue
            if "extra_pairs" in b:
                notes.append("%s differs from %s: %d extra, %d missing" % (
                    impl, against, b["extra_pairs"], b["missing_pairs"]))
            else:
                notes.append("%s differs from %s by %.3g" % (impl, against, b.get("difference", float("nan"))))
        checked = [impl for impl, b in cases if b is not None and "agrees" in b]
        if notes:
            return "; ".join(notes)
        return "agree" if checked else "–"

    print("| query | scene (triangles) | pose | pqp | all-pairs | vs all-pairs | Bullet | vs Bullet "
          "| CGAL | vs CGAL | answer | answers |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for query, ours_impl, label in OURS:
        for scene in scenes:
            for pose in poses[scene]:
                ours = get(query, scene, pose, ours_impl)
                # A row per case of ours, with the baselines of its pose (left in the second table
                # when a filter ran them without ours).
                if ours is None:
                    continue
                allp = get(query, scene, pose, "allpairs")
                bullet = get(query, scene, pose, "bullet") if query == "Collide" else None
                cgal = get(query, scene, pose, "cgal")
                t = lambda b: b["seconds"] if b is not None else None
                if query == "Collide":
                    answer = "%d pairs" % ours.get("pairs", -1)
                else:
                    answer = "%.6g" % ours.get("distance", float("nan"))
                tri = triangles(scene)
                scene_label = "%s (%s × %s)" % (scene, "{:,}".format(tri[0]), "{:,}".format(tri[1]))
                cases = [("pqp", ours), ("bullet", bullet), ("cgal", cgal)]
                print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    label, scene_label, pose, format_seconds(t(ours)), format_seconds(t(allp)),
                    format_ratio(t(allp), t(ours)), format_seconds(t(bullet)) if query == "Collide" else "",
                    format_ratio(t(bullet), t(ours)) if query == "Collide" else "", format_seconds(t(cgal)),
                    format_ratio(t(cgal), t(ours)), answer, checks(cases)))
    print()

    others = [name for name in medians if name not in used]
    if others:
        print("| case | median | counters |")
        print("|---|---:|---|")
        for name in sorted(others):
            b = medians[name]
            counters = []
            for key in sorted(b):
                if key in SKIP_COUNTERS or key == "seconds" or not isinstance(b[key], (int, float)):
                    continue
                value = b[key]
                if key == "time_per_call":
                    counters.append("%.1f ns per call" % (value * 1e9))
                else:
                    counters.append("%s=%s" % (key, format_number(value)))
            print("| %s | %s | %s |" % (name, format_seconds(b["seconds"]), ", ".join(counters)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
