/*
 * Checks the built-in icon images by reading their PNG header bytes, then follows the
 * notification-area file through a first write, an unchanged second call and a folder that cannot
 * be made.
 */
#include "icons/program_icons.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// PNG stores its integers big-endian: 00 00 01 00 reads as 256.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

TEST(ProgramIcons, ArePngImagesOfTheirSizes) {
  const auto icons = quillora::icons::program_icons();
  ASSERT_EQ(icons.size(), 3u);
  const int sizes[] = {32, 128, 256};
  for (size_t i = 0; i < icons.size(); ++i) {
    const auto& png = icons[i].png;
    EXPECT_EQ(icons[i].size, sizes[i]);
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so the fixed offsets below
    // stay inside the image.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(be32(png.data() + 16), static_cast<uint32_t>(sizes[i])) << "width";
    EXPECT_EQ(be32(png.data() + 20), static_cast<uint32_t>(sizes[i])) << "height";
    EXPECT_EQ(png[25], 6) << "RGBA, for the rounded corners";
  }
  EXPECT_EQ(quillora::icons::icon_for_size(16).size, 32);
  EXPECT_EQ(quillora::icons::icon_for_size(64).size, 128);
  EXPECT_EQ(quillora::icons::icon_for_size(512).size, 256);
}

TEST(ProgramIcons, TheTrayIconIsWrittenOnce) {
  // The process id keeps parallel runs apart, and leftovers are removed so that the first call has
  // to write.
  const fs::path dir = fs::temp_directory_path() / ("ql-icons-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto path = quillora::icons::write_tray_icon(dir / "icons");
  ASSERT_TRUE(path);
  std::ifstream in(*path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto& icon = quillora::icons::icon_for_size(128);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(icon.png.data()), icon.png.size()));
  const auto written = fs::last_write_time(*path);
  EXPECT_EQ(quillora::icons::write_tray_icon(dir / "icons"), path);
  EXPECT_EQ(fs::last_write_time(*path), written) << "an unchanged icon is not rewritten";
  // A regular file in the middle of the path makes create_directories fail, which gives nullopt.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(quillora::icons::write_tray_icon(dir / "file" / "icons"));
  fs::remove_all(dir);
}
