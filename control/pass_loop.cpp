#include "control/control.h"

int run_passes(const char*, int, const char*, bool) { return 0; }
