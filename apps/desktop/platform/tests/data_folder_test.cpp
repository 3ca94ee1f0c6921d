/*
 * Checks where the data folder is placed and how its folders are created on disk. The path test
 * drives data_folder through environment variables alone, while the others build real folders
 * under a temporary root that is removed when the test ends. They create the tree through one
 * shared helper and then read the permission bits back with stat.
 */
#include "platform/data_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

// These calls change the environment of the whole test process, and each expectation depends on
// the setenv or unsetenv just before it.
TEST(DataFolder, FollowsXdgDataHomeThenHome) {
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(quillora::platform::data_folder("com.quillora.app"), "/data/x/com.quillora.app");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(quillora::platform::data_folder("com.quillora.app"), "/home/ann/.local/share/com.quillora.app");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(quillora::platform::data_folder("id"), "/home/ann/.local/share/id");
}

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/ql-data-folder-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

::mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type but keeps the set-id and sticky bits, so a comparison with 0700 notices
  // those too. If stat fails, the zeroed struct gives 0.
  return st.st_mode & 07777;
}

// The data folder and its two folders, as start-up makes them.
std::optional<std::string> make_program_folders(const fs::path& data) {
  // Parent first; the first error ends the loop, so later folders are not attempted.
  for (const fs::path& folder : {data, data / quillora::platform::kAudioFolderName,
                                 data / quillora::platform::kLogsFolderName}) {
    if (auto error = quillora::platform::make_private_folder_tree(folder)) return error;
  }
  return std::nullopt;
}

}  // namespace

TEST(DataFolder, FoldersAreMadePrivateToTheUser) {
  TempFolder tmp;
  // Under this mask a plain mkdir with 0777 would give 0755, so 0700 has to come from the code
  // under test.
  const ::mode_t old = ::umask(0022);
  const fs::path data = tmp.path / "share" / "com.quillora.app";
  EXPECT_EQ(make_program_folders(data), std::nullopt);
  ::umask(old);
  // The missing parent is created on the way and has to be private as well.
  EXPECT_EQ(mode_of(tmp.path / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "audio"), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
}

TEST(DataFolder, WiderFoldersOfAnEarlierVersionAreNarrowed) {
  TempFolder tmp;
  const fs::path data = tmp.path / "app";
  fs::create_directories(data / "audio");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "audio").c_str(), 0755);
  std::ofstream(data / "audio" / "take-1.wav") << "x";  // contents are left alone
  EXPECT_EQ(make_program_folders(data), std::nullopt);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "audio"), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_TRUE(fs::exists(data / "audio" / "take-1.wav"));
}

TEST(DataFolder, AFileInTheWayIsReported) {
  TempFolder tmp;
  const fs::path data = tmp.path / "app";
  fs::create_directories(data);
  std::ofstream(data / "logs") << "not a folder";
  // The data and audio folders come first in the helper, so the error arises at the third step.
  const auto error = make_program_folders(data);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("logs"), std::string::npos);
  EXPECT_NE(error->find("is not a folder"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(data / "logs"));
}
