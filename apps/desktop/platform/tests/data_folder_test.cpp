#include "platform/data_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(DataFolder, FollowsXdgDataHomeThenHome) {
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(quillora::platform::data_folder("com.quillora.app"), "/data/x/com.quillora.app");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(quillora::platform::data_folder("com.quillora.app"), "/home/ann/.local/share/com.quillora.app");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(quillora::platform::data_folder("id"), "/home/ann/.local/share/id");
}
