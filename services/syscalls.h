// The system-call dispatcher and its services.
#pragma once
#include <cstdint>

#include "vm/machine.h"

// Handles SYS numbers other than -1..5; p and g are word addresses.
int32_t dosys(int32_t p, int32_t g);
