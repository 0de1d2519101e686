#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_names.h"
#include "support/test_support.h"
#include "upload/bundle.h"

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

// --- bundles -------------------------------------------------------------------------------

struct Member {
    std::string name;
    std::vector<int> date; // y, m, d, H, M, S
    unsigned mode = 0;
    int method = -1;
    std::string data;
};

// Reads an archive back with Python's zipfile, an independent reader.
std::vector<Member> read_archive(const std::string& archive) {
    const char* script = R"py(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad CRC in " + bad)
    out = []
    for i in z.infolist():
        out.append({"name": i.filename, "date": list(i.date_time),
                    "mode": (i.external_attr >> 16), "method": i.compress_type,
                    "data": z.read(i).hex()})
    print(json.dumps(out))
)py";
    process::Options opt;
    opt.capture_output = true;
    opt.timeout = std::chrono::seconds(60);
    auto r = process::run({"python3", "-c", script, archive}, opt);
    if (!r.ok()) {
        throw std::runtime_error("python3 could not read " + archive);
    }
    std::vector<Member> members;
    for (const auto& j : nlohmann::json::parse(r.output)) {
        Member m;
        m.name = j["name"];
        m.date = j["date"].get<std::vector<int>>();
        m.mode = j["mode"];
        m.method = j["method"];
        const std::string hex = j["data"];
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            m.data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        members.push_back(m);
    }
    return members;
}

void set_mtime(const stdfs::path& p, int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class Bundle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!process::find_program("python3")) {
            GTEST_SKIP() << "python3 is not installed: no independent ZIP reader";
        }
        stdfs::create_directory(src / "one");
        stdfs::create_directory(src / "two");
        stdfs::create_directory(out / "tmp");
    }
    std::string s(const std::string& name) const { return (src / name).string(); }

    TempDir src;
    TempDir out;
};

TEST_F(Bundle, MembersCarryBaseNamesContentsDatesAndPermissionBits) {
    std::string big;
    for (int i = 0; i < 200000; ++i) {
        big += "line " + std::to_string(i * 7919 % 1000) + "\n";
    }
    write_file(src / "one" / "report.txt", big);
    write_file(src / "two" / "report.txt", "second report");
    write_file(src / "tool.sh", "#!/bin/sh\n");
    write_file(src / "empty", "");
    ::chmod(s("one/report.txt").c_str(), 0640);
    ::chmod(s("two/report.txt").c_str(), 0604);
    ::chmod(s("tool.sh").c_str(), 0751);
    stdfs::create_symlink(src / "tool.sh", src / "alias.sh");
    set_mtime(src / "one" / "report.txt", 2021, 3, 4, 5, 6, 8);
    set_mtime(src / "two" / "report.txt", 1999, 12, 31, 23, 59, 59);
    set_mtime(src / "tool.sh", 2030, 7, 1, 12, 0, 0);

    const auto archive = build_upload_bundle(
        {s("one/report.txt"), s("two/report.txt"), s("alias.sh"), s("empty")}, out.path());
    const auto m = read_archive(archive);

    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].name, "report.txt");
    EXPECT_EQ(m[1].name, "report.txt");
    EXPECT_EQ(m[2].name, "alias.sh");
    EXPECT_EQ(m[3].name, "empty");
    EXPECT_EQ(m[0].data, big);
    EXPECT_EQ(m[1].data, "second report");
    EXPECT_EQ(m[2].data, "#!/bin/sh\n"); // the link's name, the target's content
    EXPECT_EQ(m[3].data, "");
    EXPECT_EQ(m[0].date, (std::vector<int>{2021, 3, 4, 5, 6, 8}));
    EXPECT_EQ(m[1].date, (std::vector<int>{1999, 12, 31, 23, 59, 58})); // two-second steps
    EXPECT_EQ(m[2].date, (std::vector<int>{2030, 7, 1, 12, 0, 0}));
    EXPECT_EQ(m[0].mode, S_IFREG | 0640u);
    EXPECT_EQ(m[1].mode, S_IFREG | 0604u);
    EXPECT_EQ(m[2].mode, S_IFREG | 0751u);
    for (const auto& member : m) {
        EXPECT_EQ(member.method, 8) << member.name << " is not Deflate";
    }
    EXPECT_LT(stdfs::file_size(archive), big.size() / 4) << "the text was not compressed";
}

TEST_F(Bundle, FileOlderThan1980GetsTheEarliestMemberDate) {
    write_file(src / "old.txt", "old");
    write_file(src / "new.txt", "new");
    set_mtime(src / "old.txt", 1975, 6, 15, 10, 20, 30);
    const auto m = read_archive(build_upload_bundle({s("old.txt"), s("new.txt")}, out.path()));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].date, (std::vector<int>{1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(m[0].data, "old");
}

TEST_F(Bundle, SameSecondGivesSuffixedNamesAndNeverReplacesAnEarlierBundle) {
    write_file(src / "a", "A");
    write_file(src / "b", "B");
    write_file(src / "c", "C");
    const std::time_t now = std::time(nullptr);
    const std::string stem = "morvak_bundle_" + fs::compact_timestamp(now);
    const auto first = build_upload_bundle({s("a"), s("b")}, out.path(), now);
    const auto second = build_upload_bundle({s("b"), s("c")}, out.path(), now);
    // A name planted as a link to elsewhere is passed over, not written through.
    stdfs::create_symlink(src / "target", out / (stem + "_3.zip"));
    const auto third = build_upload_bundle({s("c"), s("a")}, out.path(), now);

    EXPECT_EQ(first, (out / (stem + ".zip")).string());
    EXPECT_EQ(second, (out / (stem + "_2.zip")).string());
    EXPECT_EQ(third, (out / (stem + "_4.zip")).string());
    EXPECT_FALSE(stdfs::exists(src / "target"));
    EXPECT_EQ(read_archive(first)[0].data, "A");
    EXPECT_EQ(read_archive(second)[0].data, "B");
    EXPECT_EQ(read_archive(third)[0].data, "C");
}

TEST_F(Bundle, DefaultFolderIsThePrivateTemporaryFolder) {
    write_file(src / "a", "A");
    write_file(src / "b", "B");
    const auto archive = build_upload_bundle({s("a"), s("b")});
    EXPECT_EQ(stdfs::path(archive).parent_path(), fs::private_temp_dir());
    EXPECT_EQ(test::file_mode(fs::private_temp_dir()), 0700u);
    EXPECT_EQ(read_archive(archive).size(), 2u);
    stdfs::remove(archive);
}

TEST_F(Bundle, UnreadableOrVanishedFileFailsWithItsReason) {
    write_file(src / "a", "A");
    try {
        build_upload_bundle({s("a"), s("vanished")}, out.path());
        FAIL() << "a missing file must fail the bundle";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(s("vanished")), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
    try {
        build_upload_bundle({s("a"), s("b")}, out / "no-such-folder");
        FAIL() << "an unwritable folder must fail the bundle";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos) << e.what();
    }
    // Nothing half-made is left in the folder.
    EXPECT_TRUE(stdfs::is_empty(out / "tmp"));
    std::vector<stdfs::path> left;
    for (const auto& e : stdfs::directory_iterator(out.path())) {
        if (e.path().filename() != "tmp") {
            left.push_back(e.path());
        }
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

} // namespace
} // namespace morvak
