// The free-space call on this machine's own disks (under Wine: the real Win32 calls).
#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include "support/paths.h"

namespace deskforge::platform {
namespace {

using deskforge::testing::TempDir;

TEST(FreeSpace, AFolderAndItsMissingChildrenShareTheirVolume) {
  TempDir folder;
  const auto here = free_space(folder.path());
  ASSERT_TRUE(here) << here.error();
  EXPECT_GT(here.value().available, 0u);
  EXPECT_FALSE(here.value().volume.empty());
  // A folder not made yet is judged by its nearest parent that exists.
  const auto later = free_space(folder.path() / "not" / "made" / "yet");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later.value().volume, here.value().volume);
  // Nothing was made.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "not"));
}

}  // namespace
}  // namespace deskforge::platform
