"""The viewer's animation cycle as pose arrays, computed exactly as the viewer computes it.

Each idle tick slides the bunny by -0.0001 and the teapot by +0.0001 along x between -0.04 and
0.04, turning back at the ends, and turns both by 0.3 degrees (the bunny about +z, the teapot about
+y). The positions are accumulated tick by tick, never recomputed from the tick count, and the
angles converted as degrees / 180 * pi: the same IEEE operations in the same order, so the poses
are the same bits as `proximity frames A B --poses` prints.
"""

import math

import numpy as np

CYCLE_TICKS = 1600
SLIDE_BOUND = 0.04
SLIDE_STEP = 0.0001
SPIN_STEP = 0.3


def _radians(degrees):
    return degrees / 180 * math.pi


def first_rotation(spin_degrees):
    """Rotation about +z, as the viewer turns the first mesh."""
    a = _radians(spin_degrees)
    c, s = math.cos(a), math.sin(a)
    return [[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]


def second_rotation(spin_degrees):
    """Rotation about +y, as the viewer turns the second mesh."""
    b = _radians(spin_degrees)
    c, s = math.cos(b), math.sin(b)
    return [[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]]


def _pose(rotation, x):
    m = np.eye(4)
    m[:3, :3] = rotation
    m[0, 3] = x
    return m


def viewer_poses(ticks=CYCLE_TICKS, every=1):
    """Poses of ticks 0, every, 2 * every, ... up to `ticks`: (ticks, poses_a, poses_b), the last two
    (N, 4, 4) homogeneous matrices of the first mesh (the bunny) and the second (the teapot)."""
    first_x, second_x = SLIDE_BOUND, -SLIDE_BOUND
    first_spin = second_spin = 0.0
    first_returning = second_returning = False
    kept, poses_a, poses_b = [], [], []
    for t in range(ticks + 1):
        if t % every == 0:
            kept.append(t)
            poses_a.append(_pose(first_rotation(first_spin), first_x))
            poses_b.append(_pose(second_rotation(second_spin), second_x))
        if t == ticks:
            break
        # Strict before the step, inclusive after it, as OnIdle tests the bounds.
        if not first_returning:
            if first_x > -SLIDE_BOUND:
                first_x = first_x - SLIDE_STEP
                if first_x <= -SLIDE_BOUND:
                    first_returning = True
        elif first_x < SLIDE_BOUND:
            first_x = first_x + SLIDE_STEP
            if first_x >= SLIDE_BOUND:
                first_returning = False
        if not second_returning:
            if second_x < SLIDE_BOUND:
                second_x = second_x + SLIDE_STEP
                if second_x >= SLIDE_BOUND:
                    second_returning = True
        elif second_x > -SLIDE_BOUND:
            second_x = second_x - SLIDE_STEP
            if second_x <= -SLIDE_BOUND:
                second_returning = False
        first_spin += SPIN_STEP
        second_spin += SPIN_STEP
    return np.array(kept), np.array(poses_a), np.array(poses_b)
