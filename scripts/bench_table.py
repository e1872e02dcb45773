#!/usr/bin/env python3
"""Prints the benchmark's medians as Markdown: our queries beside the all-pairs oracles, Bullet and
CGAL with the ratios; the planner's queries beside the queries they stand in for, with their goals;
the batches' poses per second by thread count; the scenes of many objects (states per second beside
Bullet's and ODE's collision worlds, the batch of states by thread count, pose updates, the broad
phase's growth) with their goals; then every other case (frame, kernels, build, ...) with its
counters.

Usage: bench_table.py RESULTS.json [MORE.json ...]

Further files in the same form are read as part of the same run (bench/stl_load_bench.py writes
numpy-stl's loading times so). Files holding "point_rows" (bench/point_bench.cpp against CGAL,
bench/point_bench.py against Open3D) give the point queries' table, with the sign checks.

The tables of a full run are what docs/benchmarks.md holds; a change measured on its own, before and
after, goes to docs/performance-log.md instead.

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
    """The case's own name: the run name without Google Benchmark's key:value parts and "real_time"."""
    return "/".join(p for p in run_name.split("/") if not re.match(r"^[a-z_]+:", p) and p != "real_time")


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


def main(path, *more):
    with open(path) as f:
        data = json.load(f)
    benchmarks = list(data.get("benchmarks", []))
    point_rows = list(data.get("point_rows", []))
    point_notes = {k: v for k, v in data.items() if k.startswith("open3d")}
    for extra in more:
        with open(extra) as f:
            extra_data = json.load(f)
        benchmarks += extra_data.get("benchmarks", [])
        point_rows += extra_data.get("point_rows", [])
        point_notes.update({k: v for k, v in extra_data.items() if k.startswith("open3d")})
    medians = {}
    cvs = {}
    for b in benchmarks:
        if b.get("error_occurred"):
            continue
        name = base_name(b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            cvs[name] = b.get("real_time", 0.0)
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # With aggregates only, keep the median; a run without repetitions has only its own entry.
        if name in medians and b.get("run_type") != "aggregate":
            continue
        b["seconds"] = b["real_time"] * UNIT_SECONDS[b.get("time_unit", "ns")]
        b["run_name_base"] = name
        medians[name] = b

    ctx = data.get("context", {})
    repetitions = max((b.get("repetitions", 1) for b in medians.values()), default=1)
    print("Medians of %d repetitions; %s; %s." % (repetitions, machine(), ctx.get("date", "")))
    print()
    if point_rows:
        points_table(point_rows)
        open3d_table(point_rows, point_notes)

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

    # A run filtered to other cases (--benchmark_filter=^Scene) has none of these rows: no empty table.
    query_rows = any(get(q, sc, po, impl) is not None for q, impl, _ in OURS for sc in scenes for po in poses[sc])
    if query_rows:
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
    if query_rows:
        print()

    planner_tables(medians, cvs, used)
    loading_table(medians, cvs, used)
    scene_tables(medians, cvs, used)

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


# The poses at which the planner's goals are set: first contact at the overlapping poses of the
# shipped and the thrice refined meshes, clearance at every scene's close pose (the Viewer scenes'
# nearest apart pose).
FIRST_CONTACT_GOALS = {("Shipped", "overlap"): 20, ("Refined3", "overlap"): 10}
BULLET_FIRST_GOAL = 2
CLEARANCE_GOAL = 3
# The contact-first distance against CGAL's distance at the overlapping poses of the shipped and the
# refined meshes; apart it must be no slower than the plain cold distance.
CONTACT_FIRST_CGAL_GOAL = 3
OVERLAP_POSES = ("overlap",)
CLOSE_POSES = ("close", "apart_nearest")
THREAD_COUNTS = ("1", "2", "4", "8")
EIGHT_THREADS_GOAL = 6
ALL_CORES_GOAL = 11
BATCH_RE = re.compile(r"^(CollideBatch|ClearanceBatch|DistanceBatch)/([^/]+)/poses_(\d+)/([^/]+)$")
BATCH_LABELS = {"CollideBatch": "CollideBatch, first contact", "ClearanceBatch": "ClearanceBatch, d = 0.01",
                "DistanceBatch": "DistanceBatch, runs of 100 chained"}


# Two medians of one run on a shared machine differ by this fraction at the least, whatever the
# repetitions' spread says.
MIN_NOISE = 0.02


def no_slower(ours, theirs, cv_ours, cv_theirs):
    """Whether ours is no slower than theirs within noise: at most theirs times one plus the noise,
    twice the larger coefficient of variation of the two cases' repetitions (MIN_NOISE at least)."""
    noise = max(MIN_NOISE, 2 * max(cv_ours or 0.0, cv_theirs or 0.0))
    return ours <= theirs * (1 + noise), noise


def planner_tables(medians, cvs, used):
    def case(name):
        b = medians.get(name)
        if b is not None:
            used.add(name)
        return b

    def verdict(met):
        return "met" if met else "missed"

    # Single queries, in the order the benchmark registered them.
    keys = []
    for name in medians:
        parts = name.split("/")
        if len(parts) == 4 and parts[0] in ("Collide", "Distance", "Clearance"):
            if (parts[1], parts[2]) not in keys:
                keys.append((parts[1], parts[2]))

    def answer_of(b, query):
        if query == "Clearance":
            text = "below" if b.get("below", 0) >= 1 else "not below (bound %.6g)" % b.get("distance", float("nan"))
        elif query == "Collide":
            text = "%d pair%s" % (b.get("pairs", -1), "" if b.get("pairs", -1) == 1 else "s")
        else:
            text = "%.6g" % b.get("distance", float("nan"))
        if "bv_tests" in b:
            text += ", %s / %s tests" % (format_number(b["bv_tests"]), format_number(b.get("tri_tests", 0)))
        return text

    def check_of(b):
        ok = [b.get(k, 1) >= 1 for k in ("agrees", "same_bits") if k in b]
        if not ok:
            return "–"
        if all(ok):
            return "same bits" if "same_bits" in b else "agree"
        return "DIFFER"

    kinds = [
        ("Collide", "pqp_first", "Collide", "pqp", "first contact", "full collision"),
        ("Collide", "pqp_first", "Collide", "bullet_pipeline_first", "first contact",
         "Bullet's pipeline, stopped at its first exact pair"),
        ("Collide", "pqp_first", "Collide", "bullet_first", "first contact",
         "a descent over Bullet's trees, stopped at its first exact pair"),
        ("Clearance", "pqp", "Distance", "pqp_cold", "clearance 0.01", "distance cold"),
        ("Distance", "pqp_cache_cold", "Distance", "pqp_cold", "distance, cache, cold", "distance cold"),
        ("Distance", "pqp_cache_warm", "Distance", "pqp_warm", "distance, cache, warm", "distance warm"),
        ("Distance", "pqp_cache_prev_tick", "Distance", "pqp_prev_tick", "distance, cache, from tick − 1",
         "distance from tick − 1"),
        ("Distance", "pqp_contact_first", "Distance", "cgal", "contact-first distance", "CGAL's distance"),
        ("Distance", "pqp_contact_first", "Distance", "pqp_cold", "contact-first distance", "distance cold"),
    ]
    printed = False
    for query, impl, base_query, base_impl, label, base_label in kinds:
        for scene, pose in keys:
            ours = case("%s/%s/%s/%s" % (query, scene, pose, impl))
            base_name_ = "%s/%s/%s/%s" % (base_query, scene, pose, base_impl)
            if ours is None:
                continue
            base = case(base_name_)
            if not printed:
                print("| planner query | scene (triangles) | pose | time | against | its time | ratio | goal "
                      "| answer | answers |")
                print("|---|---|---|---:|---|---:|---:|---|---|---|")
                printed = True
            goal = ""
            ratio = base["seconds"] / ours["seconds"] if base is not None else None
            if ratio is not None:
                if base_impl == "pqp" and (scene, pose) in FIRST_CONTACT_GOALS:
                    g = FIRST_CONTACT_GOALS[(scene, pose)]
                    goal = "≥ %d×: %s" % (g, verdict(ratio >= g))
                elif base_impl in ("bullet_first", "bullet_pipeline_first") and (scene, pose) in FIRST_CONTACT_GOALS:
                    goal = "≥ %d×: %s" % (BULLET_FIRST_GOAL, verdict(ratio >= BULLET_FIRST_GOAL))
                elif query == "Clearance" and pose in CLOSE_POSES:
                    goal = "≥ %d×: %s" % (CLEARANCE_GOAL, verdict(ratio >= CLEARANCE_GOAL))
                elif base_impl == "cgal":
                    if pose in OVERLAP_POSES:
                        goal = "≥ %d×: %s" % (CONTACT_FIRST_CGAL_GOAL, verdict(ratio >= CONTACT_FIRST_CGAL_GOAL))
                elif impl == "pqp_contact_first" and pose in OVERLAP_POSES:
                    goal = ""
                elif query == "Distance":
                    met, noise = no_slower(ours["seconds"], base["seconds"], cvs.get(ours["run_name_base"]),
                                           cvs.get(base_name_))
                    goal = "no slower (noise %.1f%%): %s" % (100 * noise, verdict(met))
            tri = triangles(scene)
            scene_label = "%s (%s × %s)" % (scene, "{:,}".format(tri[0]), "{:,}".format(tri[1]))
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, scene_label, pose, format_seconds(ours["seconds"]), base_label,
                format_seconds(base["seconds"]) if base is not None else "–",
                format_ratio(base["seconds"] if base is not None else None, ours["seconds"]), goal,
                answer_of(ours, query), check_of(ours)))
    if printed:
        print()

    # The batches: poses per second by thread count.
    batches = {}
    for name in medians:
        m = BATCH_RE.match(name)
        if m and m.group(2) != "Shipped":
            batches.setdefault((m.group(1), m.group(2), int(m.group(3))), {})[m.group(4)] = case(name)
    if not batches:
        return
    cores = os.cpu_count() or 0
    print("| batch | poses | loop | 1 thread | 2 | 4 | 8 | all (%d) | 8 / 1 (goal ≥ %d×) | all / 1 (goal ≥ %d× at 16) "
          "| 1 thread / loop (goal: no slower) | answer | answers |" % (cores, EIGHT_THREADS_GOAL, ALL_CORES_GOAL))
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")

    def rate(b):
        return "%s/s" % format_rate(b["poses_per_second"]) if b is not None else "–"

    for (kind, scene, n), impls in batches.items():
        loop, one, every = impls.get("loop"), impls.get("threads_1"), impls.get("threads_all")
        eight = impls.get("threads_8")
        cells = [rate(impls.get("threads_" + t)) for t in THREAD_COUNTS]

        def speedup(b, goal):
            if b is None or one is None:
                return "–"
            r = one["seconds"] / b["seconds"]
            return "%.2f×: %s" % (r, verdict(r >= goal))

        if loop is not None and one is not None:
            met, noise = no_slower(one["seconds"], loop["seconds"], cvs.get(one["run_name_base"]),
                                   cvs.get(loop["run_name_base"]))
            vs_loop = "%.3g× (noise %.1f%%): %s" % (loop["seconds"] / one["seconds"], 100 * noise, verdict(met))
        else:
            vs_loop = "–"
        b = one or loop
        answer = {"CollideBatch": "{:,} in contact".format(int(b.get("pairs", -1))),
                  "ClearanceBatch": "{:,} below".format(int(b.get("below", -1))),
                  "DistanceBatch": "sum %.6g" % b.get("distance", float("nan"))}[kind]
        answer += ", {:,} / {:,} tests".format(int(b.get("bv_tests", 0)), int(b.get("tri_tests", 0)))
        agree = all(x.get("agrees", 0) >= 1 for x in impls.values() if x is not None)
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            BATCH_LABELS.get(kind, kind), "{:,}".format(n), rate(loop), " | ".join(cells), rate(every),
            speedup(eight, EIGHT_THREADS_GOAL), speedup(every, ALL_CORES_GOAL), vs_loop, answer,
            "same bits as the loop" if agree else "DIFFER"))
    print()


# Loading a binary STL file: LoadMesh with welding against Assimp's import with vertex joining and
# against numpy-stl's reading without welding; and loading against building the hierarchy.
LOAD_RE = re.compile(r"^(Load|Build)/([^/]+)/([^/]+)$")
ASSIMP_LOAD_GOAL = 5
LOAD_ROWS = [("Load", "pqp_weld", "LoadMesh, welded"), ("Load", "pqp_no_weld", "LoadMesh, not welded"),
             ("Load", "pqp_weld_threads_1", "LoadMesh, welded, 1 thread"),
             ("Load", "assimp_join", "Assimp, JoinIdenticalVertices"),
             ("Load", "numpy_stl", "numpy-stl, Mesh.from_file"),
             ("Load", "numpy_stl_no_normals", "numpy-stl, calculate_normals=False"),
             ("Build", "threads_1", "BuildModel, 1 thread"), ("Build", "threads_all", "BuildModel, every core")]


def loading_table(medians, cvs, used):
    files = []
    for name in medians:
        m = LOAD_RE.match(name)
        if m and m.group(2) not in files:
            files.append(m.group(2))
    if not files:
        return
    print("| mesh file (triangles) | case | time | per triangle | vertices | goal |")
    print("|---|---|---:|---:|---:|---|")

    def verdict(met):
        return "met" if met else "missed"

    for file in files:
        cases = {}
        for kind, impl, _ in LOAD_ROWS:
            name = "%s/%s/%s" % (kind, file, impl)
            if name in medians:
                used.add(name)
                cases[impl] = medians[name]
        ours = cases.get("pqp_weld")
        triangles = next((b["triangles"] for b in cases.values() if "triangles" in b), None)
        for kind, impl, label in LOAD_ROWS:
            b = cases.get(impl)
            if b is None:
                continue
            goal = ""
            if ours is not None and b is not ours:
                ratio = b["seconds"] / ours["seconds"]
                if impl == "assimp_join":
                    goal = "welded ≥ %d× faster: %.3g×, %s" % (ASSIMP_LOAD_GOAL, ratio,
                                                               verdict(ratio >= ASSIMP_LOAD_GOAL))
                elif impl == "numpy_stl":
                    # The goal is against the load as numpy-stl's users write it, Mesh.from_file.
                    met, noise = no_slower(ours["seconds"], b["seconds"], cvs.get(ours["run_name_base"]),
                                           cvs.get(b["run_name_base"]))
                    goal = "welded no slower (noise %.1f%%): %.3g×, %s" % (100 * noise, ratio, verdict(met))
                elif impl == "numpy_stl_no_normals":
                    # The file's bytes viewed as an array, nothing computed: a floor, not a goal.
                    goal = "the bytes alone, for reference: %.3g×" % ratio
                elif kind == "Build":
                    goal = "welded load < build per triangle: %.3g×, %s" % (ratio, verdict(ours["seconds"] <
                                                                                          b["seconds"]))
            per_tri = b["seconds"] / triangles if triangles else None
            vertices = "{:,}".format(int(b["vertices"])) if "vertices" in b else ""
            print("| %s (%s) | %s | %s | %s | %s | %s |" % (
                file, "{:,}".format(int(triangles)) if triangles else "?", label, format_seconds(b["seconds"]),
                format_seconds(per_tri), vertices, goal))
    print()


def points_table(rows):
    """The point queries: per mesh and point set, ours against CGAL on one thread and against Open3D on
    every core, the rates in points per second, and the sign checks. Goals: 0 sign errors against
    CGAL's exact test, distances within 1e-12 of the diagonal of CGAL's, at least 3× CGAL's closest
    point on one thread, at least Open3D's signed distance on every core."""
    timed = {}
    checks = {}
    order = []
    for r in rows:
        key = (r["mesh"], r["set"])
        if key not in order:
            order.append(key)
        if r["impl"] == "check":
            checks.setdefault(key, {}).update(r)
        else:
            timed[key + (r["impl"], r["query"], r["threads"] > 1)] = r

    def rate(key, impl, query, all_cores):
        r = timed.get(key + (impl, query, all_cores))
        return (r["points"] / r["median_s"], r["median_s"]) if r and r["median_s"] > 0 else (None, None)

    def ratio(ours, theirs):
        return "–" if ours is None or theirs is None else "%.3g×" % (ours / theirs)

    def yes(met):
        return "–" if met is None else ("met" if met else "**not met**")

    runs = max((len(r.get("runs_s", [])) for r in rows), default=0)
    print("Point queries, medians of %d runs (points per second; the ratio is ours over the peer's, above 1 ours is "
          "faster):" % runs)
    print()
    print("| mesh (triangles) | set | points | closest 1 thread: pqp | CGAL | ratio (goal ≥ 3×) | side 1 thread: "
          "pqp | CGAL exact | signed all cores: pqp | Open3D | ratio (goal ≥ 1×) | Open3D occupancy | sign errors: "
          "pqp vs CGAL | Open3D | max \|d − d_CGAL\| / diagonal |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    triangles = {r["mesh"]: r["triangles"] for r in rows}
    for key in order:
        if key[1] == "grid":
            continue
        c = checks.get(key, {})
        closest_ours, _ = rate(key, "pqp", "closest", False)
        closest_cgal, _ = rate(key, "cgal", "closest", False)
        side_ours, _ = rate(key, "pqp", "side", False)
        side_cgal, _ = rate(key, "cgal", "side", False)
        signed_ours, _ = rate(key, "pqp", "signed", True)
        signed_o3d, _ = rate(key, "open3d", "signed", True)
        occupancy_o3d, _ = rate(key, "open3d", "occupancy", True)
        points = c.get("points") or next((r["points"] for k, r in timed.items() if k[:2] == key), 0)
        cell = lambda v: format_rate(v) if v is not None else "–"  # noqa: E731
        r1 = None if closest_ours is None or closest_cgal is None else closest_ours / closest_cgal >= 3
        r2 = None if signed_ours is None or signed_o3d is None else signed_ours / signed_o3d >= 1
        print("| %s (%s) | %s | %s | %s | %s | %s %s | %s | %s | %s | %s | %s %s | %s | %s | %s | %s |" % (
            key[0], "{:,}".format(triangles[key[0]]), key[1], "{:,}".format(points), cell(closest_ours),
            cell(closest_cgal), ratio(closest_ours, closest_cgal), yes(r1), cell(side_ours), cell(side_cgal),
            cell(signed_ours), cell(signed_o3d), ratio(signed_ours, signed_o3d), yes(r2), cell(occupancy_o3d),
            c.get("sign_errors", "–"), c.get("open3d_sign_errors", "–"),
            "%.3g" % c["max_distance_error_over_diagonal"] if "max_distance_error_over_diagonal" in c else "–"))
    for key in order:
        if key[1] != "grid":
            continue
        g = timed.get(key + ("pqp", "grid", True))
        if g:
            print()
            print("Signed-distance grid %d³ of %s (%s triangles) on %d threads: %s (%s points per second)." % (
                g.get("grid_side", 0), key[0], "{:,}".format(g["triangles"]), g["threads"],
                format_seconds(g["median_s"]), format_rate(g["points"] / g["median_s"])))
    print()


def open3d_table(rows, notes):
    """The point queries on every core against Open3D's RaycastingScene (bench/point_bench.py): its
    distance, signed distance and occupancy beside the package's closest_points, signed_distance and
    contains on the same points and threads, and the C++ batch's signed distance from
    bench/point_bench.cpp; then Open3D's sign errors."""
    if notes.get("open3d_refused"):
        print("Open3D not compared: " + notes["open3d_refused"])
        print()
        return
    if not any(r["impl"] == "open3d" for r in rows):
        return
    python_rows = {}
    cpp_signed = {}
    checks = {}
    order = []
    for r in rows:
        key = (r["mesh"], r["set"])
        if r["impl"] == "check":
            checks.setdefault(key, {}).update(r)
        elif r.get("via") == "python":
            python_rows[key + (r["impl"], r["query"])] = r
        elif r["impl"] == "pqp" and r["query"] == "signed" and r["threads"] > 1:
            cpp_signed[key] = r
        if r["impl"] == "open3d" and key not in order:
            order.append(key)

    def rate(r):
        return r["points"] / r["median_s"] if r and r["median_s"] > 0 else None

    def cell(v):
        return format_rate(v) if v is not None else "–"

    def ratio(ours, theirs):
        return "–" if ours is None or theirs is None else "%.3g×" % (ours / theirs)

    print("Point queries on every core against Open3D %s (float32; sign by counting one ray's crossings), with "
          "Debian's Embree's ray masks set by %s (points per second; the ratio is ours over Open3D's):" % (
              notes.get("open3d", "?"), os.path.basename(notes.get("open3d_ray_mask_shim", "?"))))
    print()
    print("| mesh (triangles) | set | points | distance: pqp | Open3D | ratio | signed: pqp | pqp C++ batch | Open3D | "
          "ratio (goal ≥ 1×) | occupancy: pqp | Open3D | ratio | Open3D sign errors: signed | occupancy | "
          "of them far from the surface | against its own float32 input | Open3D max \\|d − d_pqp\\| / diagonal |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for key in order:
        c = checks.get(key, {})
        d_ours, d_o3d = rate(python_rows.get(key + ("pqp", "distance"))), rate(python_rows.get(key + ("open3d",
                                                                                                         "distance")))
        s_ours, s_o3d = rate(python_rows.get(key + ("pqp", "signed"))), rate(python_rows.get(key + ("open3d",
                                                                                                       "signed")))
        s_cpp = rate(cpp_signed.get(key))
        o_ours, o_o3d = rate(python_rows.get(key + ("pqp", "occupancy"))), rate(python_rows.get(key + ("open3d",
                                                                                                          "occupancy")))
        met = "" if s_ours is None or s_o3d is None else (" met" if s_ours >= s_o3d else " **not met**")
        print("| %s (%s) | %s | %s | %s | %s | %s | %s | %s | %s | %s%s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            key[0], "{:,}".format(c.get("triangles", 0)), key[1], "{:,}".format(c.get("points", 0)), cell(d_ours),
            cell(d_o3d), ratio(d_ours, d_o3d), cell(s_ours), cell(s_cpp), cell(s_o3d), ratio(s_ours, s_o3d), met,
            cell(o_ours), cell(o_o3d), ratio(o_ours, o_o3d), c.get("open3d_sign_errors", "–"),
            c.get("open3d_occupancy_errors", "–"),
            "%s (of %s)" % (c.get("open3d_sign_errors_far", "–"), "{:,}".format(c.get("far_points", 0))),
            c.get("open3d_sign_errors_own_input", "–"),
            "%.3g" % c["open3d_distance_error_over_diagonal"] if "open3d_distance_error_over_diagonal" in c else "–"))
    print()


def format_rate(v):
    for unit, scale in (("M", 1e6), ("k", 1e3)):
        if v >= scale:
            return "%.3g%s" % (v / scale, unit)
    return "%.3g" % v


# The scenes of many objects (bench/scene_bench.cpp): states per second on one thread against the
# peers' collision worlds, the batch of states by thread count, pose updates, the broad phase's growth.
SCENE_STATES_RE = re.compile(r"^SceneStates/([^/]+)/states_(\d+)/([^/]+)$")
SCENE_BATCH_RE = re.compile(r"^SceneBatch/([^/]+)/states_(\d+)/threads_([^/]+)$")
SCENE_UPDATE_RE = re.compile(r"^ScenePoseUpdate/objects_(\d+)/([^/]+)$")
SCENE_BROAD_RE = re.compile(r"^SceneBroadPhase/objects_(\d+)/([^/]+)$")
SCENE_KINDS = ("free", "colliding", "random")
SCENE_IMPLS = [("pqp_batch", "pqp: CollideStates, 1 thread"), ("pqp_scene", "pqp: SetPoses + Collide(Any)"),
               ("allpairs", "pqp: all-pairs loop of the pair query"),
               ("bullet", "Bullet: btCollisionWorld, btDbvtBroadphase, GImpact / BVH meshes"),
               ("ode_hash", "ODE: dHashSpace, dTriMesh"), ("ode_sap", "ODE: dSweepAndPruneSpace, dTriMesh")]
# Our free states per second over the peer's, at the least.
SCENE_FREE_GOALS = {"bullet": 10, "ode_hash": 1.5, "ode_sap": 1.5}
SCENE_EIGHT_GOAL = 6
SCENE_SIXTEEN_GOAL = 12
SCENE_UPDATE_GOAL = 1e-6


def scene_tables(medians, cvs, used):
    def verdict(met):
        return "met" if met else "missed"

    states = {}
    for name in medians:
        m = SCENE_STATES_RE.match(name)
        if m:
            states[(m.group(1), m.group(3))] = medians[name]
            used.add(name)
    if states:
        print("| scene states, one thread | " + " | ".join("%s: states/s (states) | ratio | missed / extra"
                                                       % k for k in SCENE_KINDS) + " | free-state goal |")
        print("|---|" + "---:|---:|---|" * len(SCENE_KINDS) + "---|")
        for impl, label in SCENE_IMPLS:
            if not any((k, impl) in states for k in SCENE_KINDS):
                continue
            cells = []
            for k in SCENE_KINDS:
                b, ours = states.get((k, impl)), states.get((k, "pqp_batch"))
                if b is None:
                    cells.append("– | – | –")
                    continue
                ratio = ours["states_per_second"] / b["states_per_second"] if ours is not None else None
                cells.append("%s (%s) | %s | %d / %d" % (
                    format_rate(b["states_per_second"]), "{:,}".format(int(b["states"])),
                    "%.3g×" % ratio if ratio is not None and impl != "pqp_batch" else "–",
                    int(b.get("missed", 0)), int(b.get("extra", 0))))
            goal = ""
            b, ours = states.get(("free", impl)), states.get(("free", "pqp_batch"))
            if impl in SCENE_FREE_GOALS and b is not None and ours is not None:
                g = SCENE_FREE_GOALS[impl]
                goal = "≥ %g×: %s" % (g, verdict(ours["states_per_second"] / b["states_per_second"] >= g))
            print("| %s | %s | %s |" % (label, " | ".join(cells), goal))
        print()
        print("Ratio: CollideStates' states per second on one thread over the row's. Missed / extra: "
              "states the row answers free though the all-pairs loop finds a contact / colliding though "
              "it finds none.")
        print()

    batches = {}
    for name in medians:
        m = SCENE_BATCH_RE.match(name)
        if m:
            batches.setdefault((m.group(1), int(m.group(2))), {})[m.group(3)] = medians[name]
            used.add(name)
    cores = os.cpu_count() or 0
    for (kind, n), by in batches.items():
        one = by.get("1")
        print("| CollideStates, %s states | 1 thread | 4 | 8 | all (%d) | 8 / 1 (goal ≥ %d×) "
              "| all / 1 (goal ≥ %d× at 16) | colliding | answers |" % (kind, cores, SCENE_EIGHT_GOAL,
                                                                     SCENE_SIXTEEN_GOAL))
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---|")

        def rate(b):
            return "%s/s" % format_rate(b["states_per_second"]) if b is not None else "–"

        def speedup(b, goal):
            if b is None or one is None:
                return "–"
            r = one["seconds"] / b["seconds"]
            return "%.2f×: %s" % (r, verdict(r >= goal))

        same = all(b.get("same_bits", 0) >= 1 and b.get("agrees", 0) >= 1 for b in by.values())
        print("| {:,} | {} | {} | {} | {} | {} | {} | {:,} | {} |".format(
            n, rate(one), rate(by.get("4")), rate(by.get("8")), rate(by.get("all")), speedup(by.get("8"), SCENE_EIGHT_GOAL),
            speedup(by.get("all"), SCENE_SIXTEEN_GOAL), int((one or {}).get("colliding", -1)),
            "same bits at every count, all-pairs answers" if same else "DIFFER"))
        print()

    updates = []
    for name in medians:
        m = SCENE_UPDATE_RE.match(name)
        if m:
            updates.append((int(m.group(1)), m.group(2), medians[name]))
            used.add(name)
    if updates:
        print("| pose update | objects | per update | goal ≤ 1 µs |")
        print("|---|---:|---:|---|")
        for n, step, b in updates:
            per = b["seconds_per_update"]
            print("| SetPose, %s step | {:,} | %s | %s |".format(n) % (step, format_seconds(per),
                                                                     verdict(per <= SCENE_UPDATE_GOAL)))
        print()

    broad = []
    for name in medians:
        m = SCENE_BROAD_RE.match(name)
        if m:
            broad.append((int(m.group(1)), medians[name]))
            used.add(name)
    if broad:
        broad.sort()
        first_n, first = broad[0]
        print("| broad-phase step, 1%% moving | objects | step | per n·log2(n) | against %s objects "
              "| box pairs | pairs tested | colliding |" % "{:,}".format(first_n))
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for n, b in broad:
            print("| SetPoses + Collide(Pairs) | {:,} | {} | {} | {:.3g}× | {:,} | {:,} | {:,} |".format(
                n, format_seconds(b["seconds"]), format_seconds(b["seconds_per_n_log_n"]),
                b["seconds_per_n_log_n"] / first["seconds_per_n_log_n"], int(b.get("broad_phase_pairs", 0)),
                int(b.get("pairs_tested", 0)), int(b.get("colliding_pairs", 0))))
        last_n, last = broad[-1]
        met, noise = no_slower(last["seconds_per_n_log_n"], first["seconds_per_n_log_n"],
                               cvs.get(last["run_name_base"]), cvs.get(first["run_name_base"]))
        print()
        print("Growth no faster than n·log2(n) from {:,} to {:,} objects (noise {:.1f}%): {}.".format(
            first_n, last_n, 100 * noise, verdict(met)))
        print()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(*sys.argv[1:])
