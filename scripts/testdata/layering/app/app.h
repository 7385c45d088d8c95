/*
 * Declares app(), which both the tool's main() and the test call.
 */
#pragma once

#include <string>

int app();
