#include "platform/fs.h"
#include "platform/stale_temps.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

using namespace morvak;
using namespace morvak::test;

namespace {

namespace fsys = std::filesystem;

constexpr std::time_t DAY = 24 * 3600;

// Sets the modification time of `p` itself, a symbolic link included.
void set_mtime(const fsys::path& p, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

} // namespace

TEST(StaleUploadTemps, NamesOfCopiesInProgressAreRecognised) {
    for (const std::string& name :
         {std::string("note.txt"), std::string(".hidden"), std::string("caf\u00e9 \U0001F600.png"),
          std::string(300, 'n'), std::string("a")}) {
        const std::string temp = fs::temp_name_for(name);
        EXPECT_TRUE(fs::is_upload_temp_name(temp)) << temp;
        EXPECT_FALSE(fs::is_upload_temp_name(name)) << name;
    }
}

// Only our own hidden temporaries, only regular files in the folder itself, only when old.
TEST(StaleUploadTemps, RemovesOnlyOurOldTemporariesInTheFolderItself) {
    TempDir dir;
    TempDir outside;
    // A minute ahead, so the status change time of every file made here comes before it.
    const std::time_t cutoff = std::time(nullptr) + 60;
    const std::time_t old = cutoff - 2 * DAY;
    const std::time_t fresh = cutoff + 3600;

    enum Kind { File, Link, Folder, InSubfolder };
    struct Case {
        std::string name;
        Kind kind;
        std::time_t mtime;
        bool removed;
    };
    const Case cases[] = {
        {".note.txt.a1B2c3", File, old, true},
        {"..hidden.abcdef", File, old, true},
        {".caf\u00e9 \U0001F600.png.ZZZZZZ", File, old, true},
        {"." + std::string(240, 'n') + ".000000", File, old, true},
        {".fresh.txt.Zz9Yy8", File, fresh, false},
        // Like ours, but not what temp_name_for makes.
        {".note.txt.a1B2c", File, old, false},
        {".note.txt.a1B2c3d", File, old, false},
        {".note.txt.a1-2c3", File, old, false},
        {".note.txt_a1B2c3", File, old, false},
        {".note.txt.a1B\u00e93", File, old, false},
        {"note.txt.a1B2c3", File, old, false},
        {".a1B2c3", File, old, false},
        {"..a1B2c3", File, old, false},
        {"...a1B2c3", File, old, false},
        {"....a1B2c3", File, old, false},
        {".note.txt.claim", File, old, false},
        {".morvak_test", File, old, false},
        {"note.txt", File, old, false},
        // Our form, but not a file of ours to remove.
        {".link.txt.a1B2c3", Link, old, false},
        {".folder.txt.a1B2c3", Folder, old, false},
        {".deeper.txt.a1B2c3", InSubfolder, old, false},
    };
    const fsys::path target = outside / "target.txt";
    write_file(target, "kept");
    set_mtime(target, old);
    const auto path_of = [&](const Case& c) {
        return c.kind == InSubfolder ? dir / "sub" / c.name : dir / c.name;
    };
    for (const auto& c : cases) {
        const fsys::path p = path_of(c);
        switch (c.kind) {
        case File:
            write_file(p, "partial");
            break;
        case Link:
            fsys::create_symlink(target, p);
            break;
        case Folder:
            fsys::create_directory(p);
            break;
        case InSubfolder:
            fsys::create_directories(p.parent_path());
            write_file(p, "partial");
            break;
        }
        set_mtime(p, c.mtime);
    }

    std::size_t expected = 0;
    for (const auto& c : cases) {
        expected += c.removed ? 1 : 0;
    }
    EXPECT_EQ(fs::remove_stale_upload_temps(dir.path(), cutoff), expected);
    for (const auto& c : cases) {
        std::error_code ec;
        const bool kept = fsys::symlink_status(path_of(c), ec).type() != fsys::file_type::not_found;
        EXPECT_EQ(kept, !c.removed) << c.name;
    }
    EXPECT_EQ(read_file(target), "kept") << "a link is never followed";
    EXPECT_EQ(fs::remove_stale_upload_temps(dir / "missing", cutoff), 0u);
}

// Another instance's copy sets its temporary file's time to its source's just before the
// rename: an old modification time with a fresh status change is a copy still in progress.
TEST(StaleUploadTemps, KeepsACopyWhoseStatusChangedAfterTheCutoff) {
    TempDir dir;
    const std::time_t cutoff = std::time(nullptr) - 3600;
    write_file(dir / ".photo.jpg.Q1w2E3", "whole copy, times just set");
    set_mtime(dir / ".photo.jpg.Q1w2E3", cutoff - 365 * DAY);
    EXPECT_EQ(fs::remove_stale_upload_temps(dir.path(), cutoff), 0u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".photo.jpg.Q1w2E3"});
}

// Only a file of the program's own, in the private folder itself, is ever removed.
TEST(PrivateTempFile, RemovesOnlyARegularFileDirectlyInThePrivateFolder) {
    const fsys::path own = fs::private_temp_dir();
    const std::string tag = "temp_test_" + std::to_string(::getpid()) + "_";
    TempDir outside;
    const fsys::path user_file = outside / "shot.png";
    write_file(user_file, "the user's");
    const fsys::path sub = own / (tag + "sub");
    fsys::create_directories(sub);

    enum Kind { File, Link, Folder };
    struct Case {
        std::string what;
        fsys::path made;  // what is created
        fsys::path asked; // the path handed over
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        {"a capture", own / (tag + "screenshot.png"), own / (tag + "screenshot.png"), File, true},
        {"reached through ..", own / (tag + "bundle.zip"), sub / ".." / (tag + "bundle.zip"), File,
         true},
        {"a file elsewhere", outside / "mine.zip", outside / "mine.zip", File, false},
        {"below the folder", sub / "deeper.png", sub / "deeper.png", File, false},
        {"leading out through ..", outside / "out.png",
         own / ".." / outside.path().filename() / "out.png", File, false},
        {"a link to a user's file", own / (tag + "link.png"), own / (tag + "link.png"), Link,
         false},
        {"a folder", own / (tag + "folder.zip"), own / (tag + "folder.zip"), Folder, false},
    };
    for (const auto& c : cases) {
        switch (c.kind) {
        case File:
            write_file(c.made, "data");
            break;
        case Link:
            fsys::create_symlink(user_file, c.made);
            break;
        case Folder:
            fsys::create_directory(c.made);
            break;
        }
    }
    for (const auto& c : cases) {
        EXPECT_EQ(fs::remove_private_temp_file(c.asked), c.removed) << c.what;
        std::error_code ec;
        const bool kept = fsys::symlink_status(c.made, ec).type() != fsys::file_type::not_found;
        EXPECT_EQ(kept, !c.removed) << c.what;
    }
    EXPECT_EQ(read_file(user_file), "the user's");
    EXPECT_FALSE(fs::remove_private_temp_file(own / (tag + "missing.png")));
    EXPECT_FALSE(fs::remove_private_temp_file(""));
    EXPECT_FALSE(fs::remove_private_temp_file(own));

    for (const auto& c : cases) {
        if (c.made.parent_path() == own) {
            fsys::remove_all(c.made);
        }
    }
    fsys::remove_all(sub);
}
