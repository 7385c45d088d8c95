/*
 * Returns shared() as it is, 4, using only the pair's header.
 */
#include "pair/shared.h"

int one() { return shared(); }
