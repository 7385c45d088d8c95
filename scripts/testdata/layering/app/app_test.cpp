/*
 * Checks app() against helper() plus one, with helper() from a test-only header.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include "app/helpers_for_test.h"

TEST(App, Adds) { EXPECT_EQ(app(), helper() + 1); }
