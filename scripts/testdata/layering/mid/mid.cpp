/*
 * Adds 1 to base(), giving 2; base() is declared through mid/mid.h.
 */
#include "mid/mid.h"

int mid() { return base() + 1; }
