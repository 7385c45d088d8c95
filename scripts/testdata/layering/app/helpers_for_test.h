/*
 * Gives the test a value taken from util(), inline for inclusion anywhere.
 */
#pragma once

#include "util/util.h"

inline int helper() { return util(); }
