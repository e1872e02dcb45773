// The commands: each reads what its options name, asks the library, prints its answer and returns
// the exit status. A bad option or an unreadable file throws UsageError before anything is printed.
#pragma once

#include "options.h"

namespace proximity {

/// info FILE: the placed mesh's scale, placement, centre and bounding box.
int RunInfo(const Options& o);
/// build FILE: the hierarchy's size, depth, build time and root volume; 1 when the mesh does not build.
int RunBuild(const Options& o);
/// collide FILE1 FILE2: the intersecting pairs at the pose, under the pair limit, timed over --repeat.
int RunCollide(const Options& o);
/// distance FILE1 FILE2: the minimum distance and a closest point on each mesh, timed over --repeat.
int RunDistance(const Options& o);
/// clearance FILE1 FILE2 D: whether the meshes come closer than D, with a witness pair if so.
int RunClearance(const Options& o);
/// depth FILE1 FILE2: the certified signed distance of two closed meshes, within --tolerance.
int RunDepth(const Options& o);
/// frames FILE1 FILE2: the viewer's idle ticks replayed, a line a frame and a summary (or the poses).
int RunFrames(const Options& o);
/// batch FILE1 FILE2: one query at every pose of the pose input, a line a pose, all computed first.
int RunBatch(const Options& o);
/// scene FILE.json: collisions, clearances or distances among the objects of a scene file, a line
/// per object pair and a summary; with --states, whether each state of the moving objects collides.
int RunScene(const Options& o);
/// points FILE: the distance, closest point and feature (or the side, or the signed distance) of every
/// point of the point input, a line a point, all read first.
int RunPoints(const Options& o);
/// sdf FILE: the signed distance on a grid over the mesh's padded box, written as a .npy file.
int RunSdf(const Options& o);
/// --version: the version, or with --json the build's description.
int RunVersion(const Options& o);

}  // namespace proximity
