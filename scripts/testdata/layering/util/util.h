/*
 * Doubles base() to 2, inline, so users also need base() linked.
 */
#pragma once

#include "base/base.h"

inline int util() { return base() * 2; }
