/*
 * Defines extra() as util() unchanged, so 2; no header declares it here.
 */
#include "util/util.h"

int extra() { return util(); }
