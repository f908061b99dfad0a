// The engine's loops read the core's four-double lanes (core/lanes.hpp).
#pragma once

#include "core/lanes.hpp"
