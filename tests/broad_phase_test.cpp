// The scenes' dynamic box tree against an all-pairs loop of its boxes.
#include <gtest/gtest.h>

#include "broad_phase.h"

TEST(DynamicTree, Placeholder) {}
