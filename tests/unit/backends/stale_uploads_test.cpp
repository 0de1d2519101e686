#include "backends/stale_uploads.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace morvak;
using namespace morvak::test;

namespace {

namespace fsys = std::filesystem;

// A hidden temporary as a killed copy leaves it, last written two days before `now`.
fsys::path left_behind(const fsys::path& dir, std::time_t now) {
    fsys::create_directories(dir);
    const fsys::path p = dir / ".shot.png.k3Xq9Z";
    write_file(p, "partial");
    const timespec times[2] = {{now - 2 * 24 * 3600, 0}, {now - 2 * 24 * 3600, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
}

} // namespace

// The folders the settings name for uploads, the Dropbox subfolder rather than the Dropbox
// folder around it, and never the working directory for a folder left empty.
TEST(StaleUploads, SweepsTheFoldersTheSettingsName) {
    TempHome home; // where folders left to their defaults are
    TempDir root;
    const std::time_t written = std::time(nullptr);
    // A day after the files' status changed, so that both their times are old enough.
    const std::time_t now = written + 24 * 3600 + 60;
    const auto uploads = left_behind(root / "Uploads", written);
    const auto mirror = left_behind(root / "Dropbox" / "Shots", written);
    const auto dropbox_root = left_behind(root / "Dropbox", written);
    remove_stale_upload_temps(Json{{"local", {{"upload_dir", (root / "Uploads").string()}}},
                                   {"dropbox",
                                    {{"enabled", false},
                                     {"folder_path", (root / "Dropbox").string()},
                                     {"subfolder", "Shots"}}}},
                              now);
    EXPECT_FALSE(fsys::exists(uploads));
    EXPECT_FALSE(fsys::exists(mirror)) << "swept whether or not the mirror is on";
    EXPECT_TRUE(fsys::exists(dropbox_root));

    const auto working = left_behind(root / "cwd", written);
    const fsys::path before = fsys::current_path();
    fsys::current_path(root / "cwd");
    remove_stale_upload_temps(Json{{"local", {{"upload_dir", ""}}},
                                   {"dropbox", {{"folder_path", ""}, {"subfolder", ""}}}},
                              now);
    fsys::current_path(before);
    EXPECT_TRUE(fsys::exists(working));
    // Nothing usable at all is no error either.
    remove_stale_upload_temps(Json::array(), now);
    remove_stale_upload_temps(Json{{"local", 7}, {"dropbox", "x"}}, now);
}
