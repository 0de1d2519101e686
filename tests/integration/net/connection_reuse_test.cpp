// Many files over one connection: the uploads of one login share a kept-open SSH connection, and
// S3 uploads to one endpoint their kept-alive HTTP connections. Counted at a relay in front of
// the test sshd and the S3 stores.
#include "backends/network_module.h"
#include "net/s3/s3_backend.h"
#include "net/s3/s3_http.h"
#include "net/ssh/sftp_backend.h"
#include "net/ssh/sftp_pool.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "support/object_stores.h"
#include "support/slow_relay.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace morvak {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test::RelayStats;
using test::SlowRelay;

class ConnectionReuse : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = test::env_or_empty("MORVAK_SSHD_PORT");
        root_ = test::env_or_empty("MORVAK_SSHD_ROOT");
        if (port_.empty() || root_.empty()) {
            GTEST_SKIP() << "MORVAK_SSHD_* is not set: the sshd test service is not running "
                            "(scripts/test starts it as root)";
        }
        relay_ = std::make_unique<SlowRelay>(std::stoi(port_), 0);
        remote_dir_ = fsys::path(root_) / ("reuse-" + crypto::random_string(10, "abcdefghijk"));
    }

    void TearDown() override {
        ssh::sftp_pool().close_all();
        ssh::sftp_pool().set_idle_limit(60s);
        std::error_code ec;
        if (!remote_dir_.empty()) {
            fsys::remove_all(remote_dir_, ec);
        }
    }

    Json settings(const std::string& password = test::env_or_empty("MORVAK_SSHD_PASSWORD")) const {
        return Json{{"host", "127.0.0.1"},
                    {"port", relay_->port()},
                    {"username", test::env_or_empty("MORVAK_SSHD_USER")},
                    {"password", password},
                    {"key_file", ""},
                    {"remote_path", remote_dir_.string()},
                    {"base_url", ""}};
    }

    // One upload as the upload engine makes it: a backend of its own for each file.
    void upload(const std::string& name, const std::string& password) {
        const auto local = local_.path() / name;
        test::write_file(local, "content of " + name);
        SFTPBackend(SftpSettings::parse(settings(password))).upload(local.string(), name, nullptr);
    }
    void upload(const std::string& name) {
        upload(name, test::env_or_empty("MORVAK_SSHD_PASSWORD"));
    }

    void expect_uploaded(const std::string& name) const {
        EXPECT_EQ(test::read_file(remote_dir_ / name), "content of " + name);
    }

    RelayStats stats() const { return relay_->stats(); }

    // The server's side of the connections closed, as the relay has seen it.
    void wait_until_none_open() const {
        ASSERT_TRUE(relay_->wait_for([](const RelayStats& s) { return s.open == 0; }))
            << stats().open << " still open";
    }

    std::string port_, root_;
    test::TempHome home_;
    test::TempDir local_;
    std::unique_ptr<SlowRelay> relay_;
    fsys::path remote_dir_;
};

TEST_F(ConnectionReuse, ManyFilesGoOverOneConnection) {
    for (int i = 0; i < 12; ++i) {
        upload("f" + std::to_string(i) + ".txt");
    }
    for (int i = 0; i < 12; ++i) {
        expect_uploaded("f" + std::to_string(i) + ".txt");
    }
    EXPECT_EQ(stats().connections, 1);
    EXPECT_EQ(stats().open, 1) << "kept open for the next upload";
    EXPECT_EQ(ssh::sftp_pool().idle_count(), 1u);
}

TEST_F(ConnectionReuse, ConnectionTheServerDroppedIsReplacedOnce) {
    upload("before.txt");
    relay_->drop_connections();
    wait_until_none_open();
    // No retry policy is set: the upload would fail had it tried the dropped connection.
    upload("after.txt");
    upload("later.txt");
    expect_uploaded("after.txt");
    expect_uploaded("later.txt");
    EXPECT_EQ(stats().connections, 2);
}

TEST_F(ConnectionReuse, IdleConnectionIsClosedAfterTheIdleTime) {
    ssh::sftp_pool().set_idle_limit(300ms);
    upload("one.txt");
    wait_until_none_open();
    EXPECT_EQ(ssh::sftp_pool().idle_count(), 0u);
    upload("two.txt");
    expect_uploaded("two.txt");
    EXPECT_EQ(stats().connections, 2);
}

TEST_F(ConnectionReuse, QuitClosesIdleConnections) {
    upload("one.txt");
    ASSERT_EQ(stats().open, 1);
    // What the application and a --print run call as they end.
    net::close_idle_connections();
    wait_until_none_open();
    EXPECT_EQ(ssh::sftp_pool().idle_count(), 0u);
}

TEST_F(ConnectionReuse, WrongPasswordIsRefusedThoughTheLoginIsPooled) {
    upload("right.txt");
    try {
        upload("wrong.txt", "not-the-password");
        FAIL() << "an upload with a wrong password went through";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("did not accept the password"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fsys::exists(remote_dir_ / "wrong.txt"));
    // The right one still goes over the connection it left.
    upload("right again.txt");
    EXPECT_EQ(stats().connections, 2);
}

TEST_F(ConnectionReuse, ChangedHostKeyIsRefusedOnTheNewConnection) {
    upload("first.txt");
    relay_->drop_connections();
    wait_until_none_open();
    // The server's key, as recorded, becomes another one.
    const auto stranger = local_.path() / "stranger";
    ASSERT_EQ(
        std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + stranger.string() + "'").c_str()), 0);
    std::string type, blob;
    std::ifstream(stranger.string() + ".pub") >> type >> blob;
    const auto known_hosts = home_.path() / ".ssh" / "known_hosts";
    test::write_file(known_hosts, "[127.0.0.1]:" + std::to_string(relay_->port()) + " " + type +
                                      " " + blob + "\n");
    try {
        upload("second.txt");
        FAIL() << "an upload to a host whose key changed went through";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("has changed"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fsys::exists(remote_dir_ / "second.txt"));
    EXPECT_EQ(stats().connections, 2);
}

// The S3 uploads of several files, each through a backend of its own, and the check of each
// link, over the one kept-alive connection the first opened.
TEST(S3ConnectionReuse, FilesToOneEndpointShareAConnection) {
    int tried = 0;
    for (const auto& store : test::object_stores()) {
        SCOPED_TRACE(store.name);
        test::ObjectStoreFixture fixture;
        std::string why;
        if (!fixture.open(store, why)) {
            continue;
        }
        ++tried;
        const std::string direct = fixture.var("DIRECT_ENDPOINT");
        SlowRelay relay(std::stoi(direct.substr(direct.rfind(':') + 1)), 0);
        Json section = fixture.s3_section();
        section["endpoint_url"] = "http://127.0.0.1:" + std::to_string(relay.port());
        test::TempDir local;
        for (int i = 0; i < 8; ++i) {
            const auto file = local.path() / ("f" + std::to_string(i) + ".txt");
            test::write_file(file, "object " + std::to_string(i));
            S3Backend backend(S3Settings::parse(section));
            const std::string link = backend.upload(file.string(), file.filename(), nullptr);
            (void)backend.link_warning(link);
        }
        EXPECT_EQ(relay.stats().connections, 1);
        for (int i = 0; i < 8; ++i) {
            (void)S3Backend(S3Settings::parse(section))
                .delete_file("f" + std::to_string(i) + ".txt");
        }
        net::close_idle_connections();
        EXPECT_TRUE(relay.wait_for([](const RelayStats& s) { return s.open == 0; }));
    }
    if (tried == 0) {
        GTEST_SKIP() << "no S3 test service is running";
    }
}

} // namespace
} // namespace morvak
