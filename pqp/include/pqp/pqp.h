// The proximity library: include this one header to build models and query them.
//
// Names. The record types and operations that programs written for this interface already use keep
// their fixed names: PQP_Model, PQP_CollideResult, PQP_DistanceReport, BeginModel, AddTri, EndModel,
// QueryCollision, QueryDistance. Every other public name is plain words (ClearanceResult,
// DistanceCache, BatchOptions): the namespace says whose it is.
//
// Threads. The library keeps no global state and takes no locks; what may run at once is decided by
// what each call writes.
// - Queries on const models only read them: both QueryCollision overloads, QueryClearance, the
//   QueryDistance that takes a DistanceCache, and the batches. Any number of these may run at once on
//   the same models, each with its own result (and its own cache).
// - The QueryDistance without a cache writes closest_tri into both of its models: it must not run at
//   the same time as any other query that shares a model with it.
// - BeginModel, AddTri, EndModel and BuildModel rewrite a model: none may run while any query, or any
//   other build, uses that model. Builds of different models may run at once. EndModel of a large
//   model may run its own tasks on oneTBB's threads (BuildOptions); they have ended when it returns.
#pragma once

#include "pqp/batch.h"      // IWYU pragma: export
#include "pqp/build_info.h" // IWYU pragma: export
#include "pqp/clearance.h"  // IWYU pragma: export
#include "pqp/collide.h"    // IWYU pragma: export
#include "pqp/distance.h"   // IWYU pragma: export
#include "pqp/math.h"       // IWYU pragma: export
#include "pqp/model.h"      // IWYU pragma: export
#include "pqp/penetration.h" // IWYU pragma: export
#include "pqp/point.h"      // IWYU pragma: export
#include "pqp/scene.h"      // IWYU pragma: export
