/*
 * Declares mid_extra() apart from mid.h, so including one omits the other.
 */
#pragma once

int mid_extra();
