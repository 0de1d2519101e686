#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_names.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <glib.h>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvak {
namespace {

using test::TempDir;
using test::write_file;
namespace stdfs = std::filesystem;

// --- names for temporary products ------------------------------------------------------------

TEST(TempNames, ClaimsSkipExistingFilesAndEachOtherAndAreReleased) {
    TempDir dir;
    write_file(dir / "shot.png", "earlier");
    auto first = fs::claim_unique_name(dir.path(), "shot", ".png");
    auto second = fs::claim_unique_name(dir.path(), "shot", ".png");
    EXPECT_EQ(first.path(), dir / "shot_2.png");
    EXPECT_EQ(second.path(), dir / "shot_3.png");
    // A claim leaves the name itself free for the program that writes it.
    EXPECT_FALSE(stdfs::exists(first.path()));
    EXPECT_EQ(test::read_file(dir / "shot.png"), "earlier");
    { auto moved = std::move(first); }
    // Released and still unwritten: the name is free again.
    EXPECT_EQ(fs::claim_unique_name(dir.path(), "shot", ".png").path(), dir / "shot_2.png");
    write_file(second.path(), "written");
    second = fs::NameClaim();
    EXPECT_EQ(fs::claim_unique_name(dir.path(), "shot", ".png").path(), dir / "shot_2.png");
    // No marker files stay behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2);
}

TEST(TempNames, CompactTimestampIsLocalTime) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 7;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    EXPECT_EQ(fs::compact_timestamp(std::mktime(&tm)), "20240229_070509");
}

} // namespace
} // namespace morvak
