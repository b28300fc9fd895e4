// The built-value count of the shared fuzz helper, with the network library's bounds.
#pragma once

#include "fuzz/json_built_count.h"
#include "vq_common/json_bounds.h"
