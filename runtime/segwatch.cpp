/*
 * Defines the two hook pointers, null until an observer sets them.
 */
#include "runtime/segwatch.h"

void (*seg_load_hook)(word seg, const char* name) = nullptr;
void (*seg_unload_hook)(word section) = nullptr;
