#include "platform/error.h"
#include "platform/fs.h"
#include "platform/intake.h"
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

// Runs the working folder somewhere else for one test.
class ScopedChdir {
public:
    explicit ScopedChdir(const stdfs::path& dir) : old_(stdfs::current_path()) {
        stdfs::current_path(dir);
    }
    ~ScopedChdir() { stdfs::current_path(old_); }

private:
    stdfs::path old_;
};

class DropData : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "a.txt", "a");
        write_file(dir / "b c.txt", "bc");
        write_file(dir / "\xC3\xA9t\xC3\xA9.txt", "e");
        stdfs::create_directory(dir / "folder");
        stdfs::create_symlink(dir / "a.txt", dir / "link.txt");
        stdfs::create_symlink(dir / "folder", dir / "folder-link");
        stdfs::create_symlink(dir / "gone", dir / "dangling");
    }
    std::string p(const std::string& name) const { return (dir / name).string(); }
    std::string uri(const std::string& escaped_name) const {
        return "file://" + dir.path().string() + "/" + escaped_name;
    }

    TempDir dir;
};

TEST_F(DropData, UriListsAndTextGiveTheLocalRegularFilesInOrder) {
    const std::string D = dir.path().string();
    struct Case {
        const char* what;
        std::vector<std::string> uris;
        std::optional<std::string> text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"plain file URIs in order, a file twice stays twice",
         {uri("b%20c.txt"), uri("a.txt"), uri("b%20c.txt")},
         {},
         {p("b c.txt"), p("a.txt"), p("b c.txt")}},
        {"a host part is dropped without comparing it",
         {"file://some-other-host" + D + "/a.txt", "file://localhost" + D + "/b%20c.txt"},
         {},
         {p("a.txt"), p("b c.txt")}},
        {"percent-escaped UTF-8", {uri("%C3%A9t%C3%A9.txt")}, {}, {p("\xC3\xA9t\xC3\xA9.txt")}},
        {"web, trash and upper-case schemes are not files",
         {"https://example.com/a.txt", "trash:///a.txt", "FILE://" + D + "/a.txt",
          "File://" + D + "/a.txt", uri("a.txt")},
         {},
         {p("a.txt")}},
        {"folders, links to folders, dangling links and missing files are skipped",
         {uri("folder"), uri("folder-link"), uri("dangling"), uri("missing.txt"), uri("link.txt")},
         {},
         {p("link.txt")}},
        {"URIs the conversion rejects are skipped",
         {uri("a%2Fb.txt"), uri("a%00.txt"), "file://" + D + "/%zz", "file:relative.txt"},
         {},
         {}},
        {"a URI list naming nothing still wins over text naming files",
         {"https://example.com/x", "trash:///a.txt"},
         p("a.txt") + "\n" + p("b c.txt"),
         {}},
        {"text: blanks around a path, empty lines, CR LF, a file URI",
         {},
         "  \t" + p("a.txt") + "  \r\n\r\n   \r\n" + uri("b%20c.txt") + "\r\n",
         {p("a.txt"), p("b c.txt")}},
        {"text: lone CR, vertical tab, form feed and Unicode separators split lines",
         {},
         p("a.txt") + "\r" + p("b c.txt") + "\v" + p("link.txt") + "\f" + p("a.txt") +
             "\xE2\x80\xA8" + p("b c.txt") + "\xE2\x80\xA9" + p("link.txt") + "\xC2\x85" +
             p("a.txt"),
         {p("a.txt"), p("b c.txt"), p("link.txt"), p("a.txt"), p("b c.txt"), p("link.txt"),
          p("a.txt")}},
        {"text: a path containing blanks inside is kept whole", {}, p("b c.txt"), {p("b c.txt")}},
        {"text: folders, missing paths and web addresses name nothing",
         {},
         p("folder") + "\n" + p("missing") + "\nhttps://example.com/a.txt\n\n",
         {}},
        {"text: relative paths resolve against the working folder",
         {},
         "a.txt\nfolder\n./b c.txt\n",
         {"a.txt", "./b c.txt"}},
        {"nothing at all", {}, {}, {}},
        {"empty text", {}, std::string(), {}},
        {"blank text", {}, std::string(" \r\n\t \n"), {}},
    };
    ScopedChdir cd(dir.path());
    for (const auto& c : cases) {
        EXPECT_EQ(paths_from_drop(c.uris, c.text), c.want) << c.what;
    }
}

TEST_F(DropData, BytesAreDecodedByTheirTypeWithinTheirLength) {
    using namespace std::string_literals;
    const std::string a = p("a.txt"), bc = p("b c.txt");
    const std::string e_utf8 = p("\xC3\xA9t\xC3\xA9.txt");
    const std::string e_latin1 = p("\xE9t\xE9.txt");
    struct Case {
        const char* what;
        std::string type;
        std::string bytes;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"URI list with CR LF, a comment, blank lines and a trailing NUL",
         "text/uri-list",
         "# from a file manager\r\n"s + uri("a.txt") + "\r\n\r\n" + uri("b%20c.txt") + "\r\n\0"s,
         {a, bc}},
        {"URI list with bare LF and no final line break, type in upper case",
         "TEXT/URI-LIST",
         uri("b%20c.txt") + "\n" + uri("a.txt"),
         {bc, a}},
        {"a NUL inside a URI list ends the line",
         "text/uri-list",
         uri("a.txt") + "\0"s + uri("b%20c.txt") + "\r\n",
         {a, bc}},
        {"a lone CR ends a URI", "text/uri-list", uri("a.txt") + "\r" + uri("b%20c.txt"), {a, bc}},
        {"a commented-out URI is not taken", "text/uri-list", "#" + uri("a.txt") + "\n", {}},
        {"a URI list is never read as text", "text/uri-list", a + "\n", {}},
        {"plain text with a NUL between two paths", "text/plain", a + "\0"s + bc, {a, bc}},
        {"plain text ending in a NUL", "text/plain", a + "\r\n\0"s, {a}},
        {"plain text made of NULs", "text/plain", "\0\0\0"s, {}},
        {"a NUL cuts a path short", "text/plain", p("a.t") + "\0"s + "xt", {}},
        {"UTF-8 text with CR LF", "UTF8_STRING", e_utf8 + "\r\n" + a + "\r\n", {e_utf8, a}},
        {"UTF-8 text labelled by its charset", "text/plain;charset=utf-8", e_utf8, {e_utf8}},
        {"broken UTF-8 names nothing and spoils only its own line",
         "text/plain;charset=utf-8",
         e_latin1 + "\n" + a + "\n\xF0\x9F",
         {a}},
        {"plain text that is not UTF-8 is Latin-1",
         "text/plain",
         e_latin1 + "\n" + bc,
         {e_utf8, bc}},
        {"plain text that is UTF-8 stays UTF-8", "text/plain", e_utf8, {e_utf8}},
        {"STRING is Latin-1", "STRING", e_latin1 + "\n" + a, {e_utf8, a}},
        {"TEXT is Latin-1, a NUL still ends a line", "TEXT", e_latin1 + "\0"s + a, {e_utf8, a}},
        {"Latin-1 read as such is never taken as UTF-8", "STRING", e_utf8, {}},
        {"data of another type names nothing", "application/x-other", a, {}},
        {"no type names nothing", "", a, {}},
        {"no bytes", "text/plain", "", {}},
    };
    for (const auto& c : cases) {
        // The input is copied into a buffer of exactly its size, so a read past it is caught
        // by the sanitizers.
        const std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        EXPECT_EQ(paths_from_drop_bytes(c.type, std::string_view(exact.get(), c.bytes.size())),
                  c.want)
            << c.what;
    }
}

TEST_F(DropData, DecodedTextIsValidUtf8WithoutNulBytes) {
    using namespace std::string_literals;
    for (const char* type : {"UTF8_STRING", "text/plain", "STRING", "text/plain;charset=utf-8"}) {
        const auto content = decode_drop_bytes(type, "x\0y\xFF\xC3\x28\xE9\0"s);
        ASSERT_TRUE(content.text) << type;
        EXPECT_TRUE(g_utf8_validate(content.text->data(), static_cast<gssize>(content.text->size()),
                                    nullptr))
            << type;
        EXPECT_EQ(content.text->find('\0'), std::string::npos) << type;
        EXPECT_EQ(content.text->substr(0, 3), "x\ny") << type;
        EXPECT_TRUE(content.uris.empty()) << type;
    }
}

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
