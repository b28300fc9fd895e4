// The record the exported HTTP request hands to its caller's callback (declared with the
// request in the C interface).
#pragma once

#include "VQNetHttp.h"
