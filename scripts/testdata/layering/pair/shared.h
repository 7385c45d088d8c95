/*
 * Holds shared() inline, so several source files can include its definition.
 */
#pragma once

inline int shared() { return 4; }
