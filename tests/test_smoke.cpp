/*
 * Checks that ZrRtsp.h compiles and pins STREAM_EVENT_STATE to 4101.
 */
#include <gtest/gtest.h>

#include "ZrRtsp.h"

TEST(Smoke, HeaderBuilds) { EXPECT_EQ(STREAM_EVENT_STATE, 4101u); }
