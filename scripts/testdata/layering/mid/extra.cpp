/*
 * Defines mid_extra(), a constant 3 that depends on no other module.
 */
#include "mid/extra.h"

int mid_extra() { return 3; }
