/*
 * Defines the constant 1 that mid() and util() build on.
 */
#include "base/base.h"

int base() { return 1; }
