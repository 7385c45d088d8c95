/*
 * Declares mid() and brings in base/base.h, which mid.cpp relies on.
 */
#pragma once

#include "base/base.h"

int mid();
