// The proximity library: include this one header to build models and query them.
#pragma once

#include "pqp/batch.h"      // IWYU pragma: export
#include "pqp/clearance.h"  // IWYU pragma: export
#include "pqp/collide.h"    // IWYU pragma: export
#include "pqp/distance.h"   // IWYU pragma: export
#include "pqp/math.h"       // IWYU pragma: export
#include "pqp/model.h"      // IWYU pragma: export
