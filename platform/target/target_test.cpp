/*
 * Checks the default answer of a build for a system other than Windows, and that nested overrides
 * each give back the answer they found.
 */
#include "platform/target/target.h"

#include <gtest/gtest.h>

namespace velmora::target {
namespace {

TEST(TargetSystem, IsLinuxUnlessATestForcesAnother) {
  EXPECT_EQ(system(), System::kLinux);
  {
    ForcedSystem windows(System::kWindows);
    EXPECT_EQ(system(), System::kWindows);
    {
      ForcedSystem linux_again(System::kLinux);
      EXPECT_EQ(system(), System::kLinux);
    }
    EXPECT_EQ(system(), System::kWindows);
  }
  EXPECT_EQ(system(), System::kLinux);
}

}  // namespace
}  // namespace velmora::target
