/*
 * Sums three modules: mid() 2, base() 1 and shared() 4 give 7.
 */
#include "app/app.h"

#include <thing/thing.h>

#include "base/base.h"
#include "mid/mid.h"
#include "pair/shared.h"

int app() { return mid() + base() + shared(); }
