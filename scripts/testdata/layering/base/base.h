/*
 * Declares base(), which mid/mid.h and util/util.h pass on to their includers.
 */
#pragma once

int base();
