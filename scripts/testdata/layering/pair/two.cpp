/*
 * Doubles the header's shared(), so two() gives 8 where one() gives 4.
 */
#include "pair/shared.h"

int two() { return shared() * 2; }
