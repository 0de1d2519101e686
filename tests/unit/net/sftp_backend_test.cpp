// SFTPBackend's settings handling; everything that needs a server is in the integration tests.
#include "backends/registry.h"
#include "net/ssh/sftp_backend.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace morvak {
namespace {

TEST(SftpBackend, MissingKeysTakeTheirFallbacks) {
    SFTPBackend b(Json::object());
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
    SFTPBackend b(Json{{"host", "files.example"},
                       {"port", 2222},
                       {"username", "drop"},
                       {"password", "pw"},
                       {"key_file", "~/.ssh/id_ed25519"},
                       {"remote_path", "drops/"},
                       {"base_url", "https://files.example/d///"}});
    EXPECT_EQ(b.host(), "files.example");
    EXPECT_EQ(b.port(), 2222);
    EXPECT_EQ(b.key_file(), "~/.ssh/id_ed25519");
    EXPECT_EQ(b.remote_path(), "drops/");
    EXPECT_EQ(b.base_url(), "https://files.example/d");
}

TEST(SftpBackend, PortMustBeAWholeNumber) {
    struct Case {
        Json value;
        int port; // 0: the constructor must fail
    };
    const std::vector<Case> cases = {
        {2222, 2222}, {"2222", 2222},     {" 22 ", 22}, {22.0, 22}, {nullptr, 22}, {"abc", 0},
        {"22abc", 0}, {22.5, 0},          {"", 0},      {true, 0},  {0, 0},        {70000, 0},
        {-22, 0},     {Json::array(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const Json section{{"host", "h"}, {"port", c.value}};
        if (c.port) {
            EXPECT_EQ(SFTPBackend(section).port(), c.port);
        } else {
            try {
                SFTPBackend b(section);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find("port"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(SftpBackend, EmptyHostIsReportedWithoutConnecting) {
    test::TempDir dir;
    test::write_file(dir / "f", "x");
    SFTPBackend b(Json{{"host", ""}, {"username", "u"}});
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
