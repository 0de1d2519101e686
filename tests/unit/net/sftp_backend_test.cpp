// SFTPBackend's settings handling; everything that needs a server is in the integration tests.
#include "backends/registry.h"
#include "net/ssh/sftp_backend.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace morvak {
namespace {

TEST(SftpBackend, MissingKeysTakeTheirFallbacks) {
    SFTPBackend b(SftpSettings::parse(Json::object()));
    EXPECT_EQ(b.host(), "");
    EXPECT_EQ(b.port(), 22);
    EXPECT_EQ(b.username(), "");
    EXPECT_EQ(b.password(), "");
    EXPECT_EQ(b.key_file(), "");
    EXPECT_EQ(b.remote_path(), "/var/www/html/drops");
    EXPECT_EQ(b.base_url(), "");
    EXPECT_EQ(b.get_name(), "SFTP");
    EXPECT_FALSE(b.list_files().has_value());
    EXPECT_FALSE(b.can_delete());
}

TEST(SftpBackend, ValuesAreTakenAsWritten) {
    SFTPBackend b(SftpSettings::parse(Json{{"host", "files.example"},
                                           {"port", 2222},
                                           {"username", "drop"},
                                           {"password", "pw"},
                                           {"key_file", "~/.ssh/id_ed25519"},
                                           {"remote_path", "drops/"},
                                           {"base_url", "https://files.example/d///"}}));
    EXPECT_EQ(b.host(), "files.example");
    EXPECT_EQ(b.port(), 2222);
    EXPECT_EQ(b.key_file(), "~/.ssh/id_ed25519");
    EXPECT_EQ(b.remote_path(), "drops/");
    EXPECT_EQ(b.base_url(), "https://files.example/d");
}

TEST(SftpBackend, LinkNamesTheServerWithItsPort) {
    struct Case {
        Json section;
        std::string link;
    };
    const std::vector<Case> cases = {
        {Json{{"host", "h.example"}, {"remote_path", "/srv/d"}},
         "sftp://h.example/srv/d/a%20b.png"},
        {Json{{"host", "h.example"}, {"port", 22}, {"remote_path", "/srv/d"}},
         "sftp://h.example/srv/d/a%20b.png"},
        {Json{{"host", "127.0.0.1"}, {"port", 59879}, {"remote_path", "/srv/d"}},
         "sftp://127.0.0.1:59879/srv/d/a%20b.png"},
        {Json{{"host", "::1"}, {"port", 2222}, {"remote_path", "/srv/d"}},
         "sftp://[::1]:2222/srv/d/a%20b.png"},
        {Json{{"host", "::1"}, {"remote_path", "/srv/d"}}, "sftp://[::1]/srv/d/a%20b.png"},
        // A base URL is the public address: the SSH port has no place in it.
        {Json{{"host", "h.example"}, {"port", 2222}, {"base_url", "https://f.example/d/"}},
         "https://f.example/d/a%20b.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section.dump());
        EXPECT_EQ(SFTPBackend(SftpSettings::parse(c.section)).link_for("a b.png"), c.link);
    }
}

TEST(SftpBackend, EmptyHostIsReportedWithoutConnecting) {
    test::TempDir dir;
    test::write_file(dir / "f", "x");
    SFTPBackend b(SftpSettings::parse(Json{{"host", ""}, {"username", "u"}}));
    EXPECT_EQ(b.test_connection(), ResultPair(false, "No host configured"));
    try {
        b.upload((dir / "f").string(), "f", nullptr);
        FAIL() << "uploaded without a host";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No host configured");
    }
}

TEST(SftpBackend, RegistryPicksItForSftp) {
    EXPECT_EQ(make_backend("sftp", Json{{"port", 2200}})->get_name(), "SFTP");
    auto b = get_backend(Json{{"backend", "sftp"}, {"sftp", {{"host", "h"}, {"port", 2200}}}});
    ASSERT_NE(dynamic_cast<SFTPBackend*>(b.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SFTPBackend*>(b.get())->port(), 2200);
    EXPECT_THROW(get_backend(Json{{"backend", "sftp"}, {"sftp", {{"port", "x"}}}}), Error);
}

} // namespace
} // namespace morvak
