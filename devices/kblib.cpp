// Placeholder until the keyboard module lands.
#include "devices/kblib.h"
