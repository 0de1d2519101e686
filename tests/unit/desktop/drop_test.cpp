#include "desktop/drop.h"
#include "platform/fs.h"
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

} // namespace
} // namespace morvak
