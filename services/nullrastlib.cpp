// The raster library of a host without raster graphics: every request is
// accepted and does nothing.
#include "services/syscalls.h"

int32_t setraster(int32_t, int32_t) { return 0; }
