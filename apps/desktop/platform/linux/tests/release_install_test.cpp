/*
 * Drives release extraction, root lookup and installation against a throwaway directory tree laid
 * out like a real install. Packages are built in memory as tar bytes, so every hostile path, link
 * or mode can be written down exactly. Each test starts from version 0.4.1 with the "current" link
 * pointing at it, then checks both the returned result and what is left on disk. Most checks
 * compare whole directory listings, so a stray file or a leftover partial version fails them too.
 * The last test needs a forked child, because a successful install replaces the running process.
 */
#include "platform/linux/release_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

// Table rows name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillora::platform {
namespace {
namespace fs = std::filesystem;

// Rows fill this by position, so the field order matters: a symlink row passes an empty data
// string before its target, and a hard link row passes two empty strings. Reordering the fields
// would silently change what the tables mean.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;      // file contents
  std::string link;      // symlink target
  std::string hardlink;  // hard link target
};

std::string make_tar(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // The memory writer cannot grow this buffer, so a whole archive including its padding has to fit
  // in 1 MiB; used receives the number of bytes written.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // Entries without a body must declare size 0. The condition matches the one guarding the data
    // write below; if the two differed, the header would promise bytes that never come.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.data.size() : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and any block still held back, so used is final only
  // after it. Shrinking the string earlier would cut the archive short.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names are relative to folder and include directories. The iterator does not descend through
// directory symlinks, so "current" counts as one name and the version behind it is not listed
// twice.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(folder)) names.insert(fs::relative(e.path(), folder).string());
  return names;
}

// Each test gets its own sandbox: root_ is the install under test, and the empty "outside" beside
// it is a place no package may write to.
class ReleaseInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ql-install-XXXXXX";
    sandbox_ = mkdtemp(pattern);
    root_ = sandbox_ / "root";
    fs::create_directories(root_ / "versions/0.4.1/bin");
    std::ofstream(root_ / "versions/0.4.1/bin/Quillora") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root_ / "versions/0.4.1/bin/Quillora", fs::perms(0755));
    // The link target is relative to root_, and the tests compare that exact text, for example
    // "versions/0.4.1", after a switch or a rollback.
    fs::create_directory_symlink("versions/0.4.1", root_ / "current");
    fs::create_directories(sandbox_ / "outside");
  }
  void TearDown() override { fs::remove_all(sandbox_); }

  // A package whose program records its start and arguments in <sandbox>/started.
  std::string package(const std::string& script_head = "#!/bin/sh\n") {
    // The script joins its arguments with spaces through $*, so a start with --from-update writes
    // "started --from-update". The symlink resolves from lib/ to share/notes.txt, which lets a
    // test read "hello" through it.
    return make_tar({{"bin/", AE_IFDIR, 0755},
                     {"bin/Quillora", AE_IFREG, 0755,
                      script_head + "echo \"started $*\" > '" + (sandbox_ / "started").string() + "'\n"},
                     {"share/notes.txt", AE_IFREG, 0644, "hello"},
                     {"lib/notes.link", AE_IFLNK, 0777, "", "../share/notes.txt"}});
  }

  fs::path sandbox_, root_;
};

TEST_F(ReleaseInstallTest, ExtractionTable) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool ok;
  };
  // Links are judged by where they end, not by containing dot-dot: "../a/b" inside a/ stays within
  // the package and passes, while "x/../.." goes down one level and up two, ending above the
  // destination.
  const std::vector<Case> cases = {
      {"plain tree", {{"./", AE_IFDIR, 0755}, {"./a/", AE_IFDIR, 0755}, {"./a/b", AE_IFREG, 0644, "b"},
                      {"a/link", AE_IFLNK, 0777, "", "b"}, {"a/up", AE_IFLNK, 0777, "", "../a/b"},
                      {"a/hard", AE_IFREG, 0644, "", "", "a/b"}}, true},
      {"absolute path", {{"/tmp/ql-evil", AE_IFREG, 0644, "x"}}, false},
      {"dot-dot", {{"../evil", AE_IFREG, 0644, "x"}}, false},
      {"inner dot-dot", {{"a/../../evil", AE_IFREG, 0644, "x"}}, false},
      {"absolute symlink", {{"l", AE_IFLNK, 0777, "", "/etc/passwd"}}, false},
      {"symlink leaving", {{"a/l", AE_IFLNK, 0777, "", "../../outside"}}, false},
      {"symlink leaving by steps", {{"l", AE_IFLNK, 0777, "", "x/../.."}}, false},
      {"hard link leaving", {{"h", AE_IFREG, 0644, "", "", "../outside/f"}}, false},
      {"absolute hard link", {{"h", AE_IFREG, 0644, "", "", "/etc/passwd"}}, false},
      {"character device", {{"dev", AE_IFCHR, 0644}}, false},
      {"fifo", {{"pipe", AE_IFIFO, 0644}}, false},
      {"set-user-id", {{"suid", AE_IFREG, 04755, "x"}}, false},
      {"set-group-id", {{"sgid", AE_IFREG, 02755, "x"}}, false},
      {"empty archive", {}, false},
  };
  // The destination is emptied for each row, so files from an earlier row cannot hide or cause a
  // failure.
  for (const Case& c : cases) {
    const fs::path dest = sandbox_ / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto why = extract_package(make_tar(c.entries), dest);
    EXPECT_EQ(!why.has_value(), c.ok) << c.name << ": " << why.value_or("");
    // A refused package must also leave nothing beyond the destination, so the places the bad rows
    // aim at are checked whatever result came back.
    EXPECT_EQ(listing(sandbox_ / "outside"), std::set<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/ql-evil")) << c.name;
    EXPECT_FALSE(fs::exists(sandbox_ / "evil")) << c.name;
  }
  // The loop ends on a refused row, so the good tree is extracted once more to look at its
  // contents.
  const fs::path dest = sandbox_ / "dest";
  fs::remove_all(dest);
  fs::create_directories(dest);
  ASSERT_FALSE(extract_package(make_tar(cases[0].entries), dest));
  EXPECT_EQ(read_file(dest / "a/b"), "b");
  EXPECT_EQ(read_file(dest / "a/hard"), "b");
  EXPECT_EQ(fs::read_symlink(dest / "a/link"), "b");
  EXPECT_TRUE(extract_package("this is not a tar archive at all", dest).has_value());
}

// The result holds the root at index 0 or a message at index 1. A program outside the versions
// layout and a path that does not exist both give a message.
TEST_F(ReleaseInstallTest, FindsTheRootOnlyInTheLayout) {
  auto found = find_install_root(root_ / "current/bin/Quillora");
  ASSERT_EQ(found.index(), 0u) << std::get<1>(found);
  // The returned root has its symlinks resolved, so the expected path is made canonical as well;
  // otherwise a symlinked /tmp would fail the comparison.
  EXPECT_EQ(std::get<0>(found), fs::canonical(root_));
  fs::create_directories(sandbox_ / "loose/bin");
  std::ofstream(sandbox_ / "loose/bin/Quillora") << "x";
  EXPECT_EQ(find_install_root(sandbox_ / "loose/bin/Quillora").index(), 1u);
  EXPECT_EQ(find_install_root(sandbox_ / "missing").index(), 1u);
  fs::remove(root_ / "current");
  auto no_link = find_install_root(root_ / "versions/0.4.1/bin/Quillora");
  ASSERT_EQ(no_link.index(), 1u);
  EXPECT_NE(std::get<1>(no_link).find("\"current\""), std::string::npos);
}

TEST_F(ReleaseInstallTest, SwitchesAndRollsBackWhenTheStartFails) {
  bool called = false;
  // The callback stands in for the program start. Returning text means the start failed, and
  // install_release must pass that text on unchanged after switching back.
  InstallOptions options{root_, "0.5.0", {"--hidden"}, [&](const fs::path& program, const std::vector<std::string>& args) {
    called = true;
    // At the start the link names the new version and its program is in place.
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.5.0");
    EXPECT_EQ(program, root_ / "current/bin/Quillora");
    EXPECT_TRUE(fs::exists(program));
    EXPECT_FALSE(fs::exists(root_ / "versions/0.5.0.partial"));
    EXPECT_EQ(read_file(root_ / "current/lib/notes.link"), "hello");
    EXPECT_EQ(args, std::vector<std::string>{"--hidden"});
    return std::string("the new version could not be started: test");
  }};
  EXPECT_EQ(install_release(package(), options), "the new version could not be started: test");
  EXPECT_TRUE(called);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.4.1");
  EXPECT_TRUE(fs::exists(root_ / "versions/0.4.1/bin/Quillora"));
  // The exact listing shows that 0.5.0 was removed along with its partial folder, leaving the old
  // version as it was.
  EXPECT_EQ(listing(root_ / "versions"), (std::set<std::string>{"0.4.1", "0.4.1/bin", "0.4.1/bin/Quillora"}));
}

// Every failure here comes before the link is moved, so the tree must be identical to the listing
// taken first and the start callback must not run.
TEST_F(ReleaseInstallTest, FailureBeforeTheSwitchLeavesNoTrace) {
  const auto before = listing(root_);
  int starts = 0;
  auto exec = [&](const fs::path&, const std::vector<std::string>&) {
    ++starts;
    return std::string("x");
  };
  const std::vector<std::pair<const char*, std::string>> packages = {
      {"unsafe entry", make_tar({{"bin/Quillora", AE_IFREG, 0755, "x"}, {"../../evil", AE_IFREG, 0644, "x"}})},
      {"no program", make_tar({{"share/x", AE_IFREG, 0644, "x"}})},
      {"program not executable", make_tar({{"bin/Quillora", AE_IFREG, 0644, "x"}})},
      {"garbage", "garbage"},
  };
  for (const auto& [name, bytes] : packages) {
    EXPECT_FALSE(install_release(bytes, {root_, "0.5.0", {}, exec}).empty()) << name;
    EXPECT_EQ(listing(root_), before) << name;
  }
  // The package itself is good in these two calls; the version name alone is the reason to refuse,
  // once for climbing out of versions/ and once for being in use.
  EXPECT_FALSE(install_release(package(), {root_, "../x", {}, exec}).empty());
  EXPECT_FALSE(install_release(package(), {root_, "0.4.1", {}, exec}).empty());  // the current one
  EXPECT_EQ(listing(root_), before);
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(fs::exists(sandbox_ / "evil"));
}

TEST_F(ReleaseInstallTest, RealStartFailureSwitchesBack) {
  // The new program names an interpreter that does not exist: exec fails.
  std::string why = install_release(package("#!/nonexistent/interpreter\n"), {root_, "0.5.0", {}});
  EXPECT_NE(why.find("could not be started"), std::string::npos) << why;
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.4.1");
  EXPECT_FALSE(fs::exists(root_ / "versions/0.5.0"));
}

// The install runs in a child because a successful start replaces the process image. The parent
// then tells the outcomes apart by exit status: 0 comes from the started script, 42 from an
// install that returned.
TEST_F(ReleaseInstallTest, NewProgramStartsInPlace) {
  const std::string bytes = package();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_release(bytes, {root_, "0.5.0", {"--from-update"}});
    // _exit ends the child here. Returning would carry it on into TearDown, which would delete the
    // sandbox the parent is still checking.
    _exit(42);  // only reached when the start failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the stand-in program's own exit
  EXPECT_EQ(read_file(sandbox_ / "started"), "started --from-update\n");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.5.0");
  EXPECT_TRUE(fs::exists(root_ / "versions/0.4.1/bin/Quillora"));  // the previous version is kept
  EXPECT_FALSE(fs::exists(root_ / "versions/0.5.0.partial"));
}

}  // namespace
}  // namespace quillora::platform
