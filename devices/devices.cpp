// Placeholder until the device framework lands.
#include "devices/devices.h"

word devcommand(word, word, word) { return 0; }
