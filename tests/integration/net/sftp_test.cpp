// Uploads through OpenSSH's sshd, started by tests/services/sshd on 127.0.0.1, and reads the
// results back from the local disk.
#include "backends/registry.h"
#include "net/ssh/sftp_backend.h"
#include "net/ssh/sftp_writer.h"
#include "net/ssh/ssh.h"
#include "platform/c_ptr.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/process.h"
#include "support/private_servers.h"
#include "support/test_support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morvak {
namespace {

namespace fsys = std::filesystem;
using test::free_loopback_port;
using test::loopback_port_open;
using test::read_file;
using test::write_file;

// Filled by SetUp from the MORVAK_SSHD_* variables; a text field whose variable is unset stays
// empty. SetUp insists on host, port, user and root alone, so a test that needs another field
// relies on the service having set it.
struct Server {
    std::string host, user, password, ed25519_key, ecdsa_key, rsa_key, host_pubkey, root, config,
        sshd;
    int port = 0;
};

// The standard fixes the sequence of mt19937, so one size and seed give the same bytes in each run
// and a failing transfer can be repeated. Each byte is the low eight bits of one draw.
std::string pseudo_random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

// Blank lines are dropped, so a size of 1 means one line with text in it, whether or not the file
// ends in a line end.
std::vector<std::string> lines_of(const fsys::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// "ssh-ed25519 AAAA..." without the comment.
std::string key_type_and_blob(const std::string& pub_line) {
    // Extraction splits at white space and leaves a third field unread, so a key file of "type
    // blob comment" comes out as "type blob", the form the tests compare with entries in
    // known_hosts.
    std::istringstream in(pub_line);
    std::string type, blob;
    in >> type >> blob;
    return type + " " + blob;
}

// A fatal assertion in a helper returns from the helper alone: the calling test is marked as
// failed but goes on to its next line.
void run_ok(const std::vector<std::string>& argv) {
    process::Options o;
    o.quiet = true;
    o.timeout = std::chrono::seconds(30);
    auto r = process::run(argv, o);
    ASSERT_TRUE(r.ok()) << argv[0] << " failed: " << r.error;
}

// gtest builds a new object of this class for each test, so the temporary home, the local folder
// and the remote name are not shared. The server's folder is on the local disk: the tests prepare
// and check it directly through remote_dir_, while the uploads reach the same path over SFTP. Host
// keys are looked for under home_, which keeps the real known_hosts out of it.
class SftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_.host = test::env_or_empty("MORVAK_SSHD_HOST");
        s_.user = test::env_or_empty("MORVAK_SSHD_USER");
        s_.password = test::env_or_empty("MORVAK_SSHD_PASSWORD");
        s_.ed25519_key = test::env_or_empty("MORVAK_SSHD_ED25519_KEY");
        s_.ecdsa_key = test::env_or_empty("MORVAK_SSHD_ECDSA_KEY");
        s_.rsa_key = test::env_or_empty("MORVAK_SSHD_RSA_KEY");
        s_.host_pubkey = test::env_or_empty("MORVAK_SSHD_HOST_PUBKEY");
        s_.root = test::env_or_empty("MORVAK_SSHD_ROOT");
        s_.config = test::env_or_empty("MORVAK_SSHD_CONFIG");
        s_.sshd = test::env_or_empty("MORVAK_SSHD_BIN");
        const std::string port = test::env_or_empty("MORVAK_SSHD_PORT");
        // Skipping here returns from SetUp and keeps the test body from running, but gtest still
        // calls TearDown. The check also has to come before the port is parsed, because std::stoi
        // throws on empty text.
        if (s_.host.empty() || port.empty() || s_.user.empty() || s_.root.empty()) {
            GTEST_SKIP() << "MORVAK_SSHD_* is not set: the sshd test service is not running "
                            "(scripts/test starts it as root)";
        }
        s_.port = std::stoi(port);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The random letters keep two runs of one test apart. This only makes up the path; the
        // folder is not created, since some tests depend on its absence and the others create it
        // or let an upload do so.
        remote_dir_ = fsys::path(s_.root) / (std::string("t-") + info->name() + "-" +
                                             crypto::random_string(8, "abcdefghijklmnop"));
    }

    void TearDown() override {
        // With an error code, remove_all reports a failure instead of throwing, so one path that
        // cannot be removed does not keep the following ones from being tried.
        std::error_code ec;
        // The path is still empty when SetUp skipped the test.
        if (!remote_dir_.empty()) {
            fsys::remove_all(remote_dir_, ec);
        }
        for (const auto& p : cleanup_) {
            fsys::remove_all(p, ec);
        }
    }

    // Returns a new object on each call, so a test can change single fields, such as the port or
    // the password, without affecting a backend parsed from an earlier call.
    Json settings(const std::string& remote_path) const {
        return Json{{"host", s_.host},         {"port", s_.port}, {"username", s_.user},
                    {"password", s_.password}, {"key_file", ""},  {"remote_path", remote_path},
                    {"base_url", ""}};
    }
    Json settings() const { return settings(remote_dir_.string()); }

    // The default name is reused: a second call without a name overwrites the first file. A test
    // that needs two sources at once has to name one of them.
    fsys::path local_file(const std::string& content, const std::string& name = "source.bin") {
        auto p = local_ / name;
        write_file(p, content);
        return p;
    }

    // Where links to the test server begin: it listens on a port other than 22.
    std::string link_root() const { return "sftp://" + s_.host + ":" + std::to_string(s_.port); }

    fsys::path known_hosts() const { return home_.path() / ".ssh" / "known_hosts"; }
    // OpenSSH writes a host on a port other than 22 in brackets with the port behind it, as in
    // "[host]:2222"; an entry under the bare host name would not stand for this server.
    std::string host_entry_name() const { return "[" + s_.host + "]:" + std::to_string(s_.port); }
    std::string server_key() const { return key_type_and_blob(read_file(s_.host_pubkey)); }

    // A key pair that the server has never seen, made on first use.
    std::string stranger_public_key() {
        const auto key = local_ / "stranger";
        // ssh-keygen asks before it overwrites a file, so the pair is made once and later calls in
        // the same test return the same public key. The private half stays at local_ / "stranger",
        // which some tests use as a key file; they have to call this before they connect.
        if (!fsys::exists(key)) {
            run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
        }
        return key_type_and_blob(read_file(key.string() + ".pub"));
    }

    Server s_;
    test::TempHome home_;
    test::TempDir local_;
    fsys::path remote_dir_;
    // Paths outside remote_dir_ that TearDown has to remove as well. Tests add a path before they
    // create it, so it is cleared even when an assertion ends the test early.
    std::vector<fsys::path> cleanup_;
};

// ---- Content, paths and links ---------------------------------------------------------------

TEST_F(SftpTest, UploadsContentOfEverySizeWithCumulativeProgress) {
    // 0 bytes; one byte past a small write and past a large one; several MiB with a ragged end.
    const size_t sizes[] = {0, 64 * 1024 + 1, 255 * 1024 + 1, 5 * 1024 * 1024 + 123};
    // The seed goes up with each size, so the contents do not merely begin alike at different
    // lengths.
    unsigned seed = 1;
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string content = pseudo_random_bytes(size, seed++);
        const auto src = local_file(content);
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        SFTPBackend backend(SftpSettings::parse(settings()));
        const std::string name = "file" + std::to_string(size) + ".bin";
        const std::string link =
            backend.upload(src.string(), name,
                           [&](uint64_t sent, uint64_t total) { calls.emplace_back(sent, total); });

        EXPECT_EQ(link, link_root() + remote_dir_.string() + "/" + name);
        EXPECT_EQ(read_file(remote_dir_ / name), content);
        // This holds for the empty file too: an upload of 0 bytes has to report progress at least
        // once, and its last call must be (0, 0).
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), std::make_pair(uint64_t(size), uint64_t(size)));
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, size);
            if (i > 0) {
                // Equal neighbours are allowed, so progress may repeat a value but may not go
                // back.
                EXPECT_GE(calls[i].first, calls[i - 1].first);
            }
        }
    }
}

TEST_F(SftpTest, ReplacesAnExistingRemoteFile) {
    SFTPBackend backend(SftpSettings::parse(settings()));
    // The first content is 300000 bytes and the second 5. Had the upload written over the old file
    // without cutting it, the file would read "short" followed by 299995 times "a".
    backend.upload(local_file(std::string(300000, 'a')).string(), "same.txt", nullptr);
    backend.upload(local_file("short").string(), "same.txt", nullptr);
    EXPECT_EQ(read_file(remote_dir_ / "same.txt"), "short");
}

TEST_F(SftpTest, CreatesTheRemoteFolderButNotItsParent) {
    // SetUp only made up the name, so the upload below has to create the folder itself.
    ASSERT_FALSE(fsys::exists(remote_dir_));
    Json s = settings();
    // The slashes at the end of the base URL are reduced to one: "drops//" and "a1b2c3d4.png" give
    // "drops/a1b2c3d4.png".
    s["base_url"] = "https://files.example/drops//";
    SFTPBackend backend(SftpSettings::parse(s));
    EXPECT_EQ(backend.upload(local_file("hello").string(), "a1b2c3d4.png", nullptr),
              "https://files.example/drops/a1b2c3d4.png");
    EXPECT_TRUE(fsys::is_directory(remote_dir_));
    EXPECT_EQ(read_file(remote_dir_ / "a1b2c3d4.png"), "hello");

    // Two levels are absent here. The backend creates just the last one, so the request for
    // "inner" fails for want of "missing", and the error has to name the whole folder path.
    const fsys::path deep = remote_dir_ / "missing" / "inner";
    SFTPBackend nested(SftpSettings::parse(settings(deep.string())));
    try {
        nested.upload(local_file("x").string(), "x.txt", nullptr);
        FAIL() << "upload into a folder with a missing parent succeeded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(deep.string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fsys::exists(remote_dir_ / "missing"));
}

TEST_F(SftpTest, RemotePathIsJoinedAsWritten) {
    // A trailing "/" gives "//" in the remote path and the link.
    SFTPBackend slash(SftpSettings::parse(settings(remote_dir_.string() + "/")));
    // The separator is added even though the path already ends in one. The server's file system
    // reads "//" as a single slash, so the file is still found at remote_dir_ / "n1.txt".
    EXPECT_EQ(slash.upload(local_file("one").string(), "n1.txt", nullptr),
              link_root() + remote_dir_.string() + "//n1.txt");
    EXPECT_EQ(read_file(remote_dir_ / "n1.txt"), "one");

    // A relative path lands in the account's home folder and follows the host directly.
    const passwd* pw = ::getpwnam(s_.user.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string relative = remote_dir_.filename().string();
    // This folder lies in the account's home, outside remote_dir_, so it needs its own entry for
    // TearDown.
    cleanup_.push_back(fsys::path(pw->pw_dir) / relative);
    SFTPBackend rel(SftpSettings::parse(settings(relative)));
    EXPECT_EQ(rel.upload(local_file("two").string(), "n2.txt", nullptr),
              link_root() + relative + "/n2.txt");
    EXPECT_EQ(read_file(fsys::path(pw->pw_dir) / relative / "n2.txt"), "two");
}

TEST_F(SftpTest, RefusedFileCreationIsReported) {
    // The folder belongs to root, so the test account may not create files in it.
    fsys::create_directories(remote_dir_);
    // Set explicitly because the umask affects the mode of a new folder. With 0755 the account can
    // still enter and read it, so the refusal comes from creating the file and not from reaching
    // the folder.
    fsys::permissions(remote_dir_, fsys::perms(0755));
    SFTPBackend backend(SftpSettings::parse(settings()));
    try {
        backend.upload(local_file("data").string(), "denied.txt", nullptr);
        FAIL() << "upload into a read-only folder succeeded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("denied.txt"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fsys::exists(remote_dir_ / "denied.txt"));
}

TEST_F(SftpTest, MissingLocalFileFails) {
    SFTPBackend backend(SftpSettings::parse(settings()));
    EXPECT_THROW(backend.upload((local_ / "absent").string(), "x", nullptr), Error);
}

TEST_F(SftpTest, RegistryBuildsTheBackendFromTheSftpSection) {
    // The tree has the shape of the whole configuration: "backend" names the choice, and the
    // section under that name holds the same fields that the other tests give to
    // SftpSettings::parse.
    Json tree{{"backend", "sftp"}, {"sftp", settings()}};
    auto backend = get_backend(tree);
    EXPECT_EQ(backend->get_name(), "SFTP");
    EXPECT_EQ(backend->upload(local_file("via registry").string(), "r.txt", nullptr),
              link_root() + remote_dir_.string() + "/r.txt");
}

// ---- Connection test ----------------------------------------------------------------------

TEST_F(SftpTest, ConnectionTestReportsEachOutcome) {
    // The connection test looks for the remote folder but does not create it, so a good outcome
    // needs the folder to be there beforehand.
    fsys::create_directories(remote_dir_);
    SFTPBackend ok(SftpSettings::parse(settings()));
    EXPECT_EQ(ok.test_connection(),
              ResultPair(true, "Connected to " + s_.host + ":" + std::to_string(s_.port)));

    SFTPBackend missing(SftpSettings::parse(settings((remote_dir_ / "not-there").string())));
    auto [good, msg] = missing.test_connection();
    EXPECT_FALSE(good);
    // rfind with position 0 can match at the start alone, so this asks whether the message begins
    // with the text. The same idiom is used further down.
    EXPECT_EQ(msg.rfind("Connection failed: ", 0), 0u) << msg;
    EXPECT_FALSE(fsys::exists(remote_dir_ / "not-there")) << "the test must not create the folder";

    Json no_host = settings();
    no_host["host"] = "";
    // This answer lacks the "Connection failed: " prefix of the case above: a missing host is
    // found in the settings and is not the result of an attempt to connect.
    EXPECT_EQ(SFTPBackend(SftpSettings::parse(no_host)).test_connection(),
              ResultPair(false, "No host configured"));
}

// ---- Host keys ----------------------------------------------------------------------------

TEST_F(SftpTest, FirstContactRecordsExactlyOneLine) {
    // Without a .ssh folder the backend has to create both the folder and the file, and the modes
    // checked below are therefore the ones it chose.
    ASSERT_FALSE(fsys::exists(home_.path() / ".ssh"));
    SFTPBackend backend(SftpSettings::parse(settings()));
    backend.upload(local_file("first").string(), "f.txt", nullptr);

    auto lines = lines_of(known_hosts());
    ASSERT_EQ(lines.size(), 1u);
    // The entry is host, key type and blob with nothing behind them. server_key() leaves out the
    // comment of the public key file, so the two lines can be equal.
    EXPECT_EQ(lines[0], host_entry_name() + " " + server_key());
    EXPECT_EQ(test::file_mode(home_.path() / ".ssh"), 0700u);
    EXPECT_EQ(test::file_mode(known_hosts()), 0600u);

    // Known now: a second connection adds nothing.
    EXPECT_TRUE(backend.test_connection().first);
    EXPECT_EQ(lines_of(known_hosts()).size(), 1u);
}

TEST_F(SftpTest, NewHostIsAppendedToTheUsersFile) {
    // The user's last line has no line end; it must survive, and so must the file's mode.
    fsys::create_directories(home_.path() / ".ssh");
    // Without a line end after the user's key, an entry simply appended would run on in the same
    // line and spoil both. The expected content below therefore has a "\n" between the old text
    // and the new entry.
    const std::string theirs = "# mine\nother.example " + stranger_public_key();
    write_file(known_hosts(), theirs);
    // Differs from the 0600 that the backend gives a file of its own, so the check at the end can
    // tell a kept mode from a reset one.
    fsys::permissions(known_hosts(), fsys::perms(0644));

    ASSERT_TRUE(SFTPBackend(SftpSettings::parse(settings()))
                    .upload(local_file("x").string(), "x.txt", nullptr)
                    .size());
    EXPECT_EQ(read_file(known_hosts()),
              theirs + "\n" + host_entry_name() + " " + server_key() + "\n");
    EXPECT_EQ(test::file_mode(known_hosts()), 0644u);
}

TEST_F(SftpTest, ChangedHostKeyIsRefusedByUploadAndTest) {
    fsys::create_directories(home_.path() / ".ssh");
    // The entry carries this server's name but another key of the same type, which is how a
    // changed host key looks to the client.
    const std::string recorded = host_entry_name() + " " + stranger_public_key() + "\n";
    write_file(known_hosts(), recorded);

    SFTPBackend backend(SftpSettings::parse(settings()));
    try {
        backend.upload(local_file("x").string(), "x.txt", nullptr);
        FAIL() << "upload to a host whose key changed succeeded";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("changed"), std::string::npos) << what;
        EXPECT_NE(what.find(s_.host), std::string::npos) << what;
    }
    // The same refusal arrives in two ways: upload throws an Error, while test_connection catches
    // it and returns false with the text behind "Connection failed: ".
    auto [ok, msg] = backend.test_connection();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("Connection failed: The host key of", 0), 0u) << msg;
    EXPECT_EQ(read_file(known_hosts()), recorded) << "the user's file must not be rewritten";
    // An accepted upload would have created the folder; its absence shows that the connection was
    // given up before that step.
    EXPECT_FALSE(fsys::exists(remote_dir_));
}

TEST_F(SftpTest, HashedEntriesAreHonoured) {
    struct Case {
        const char* name;
        bool right_key;
    };
    fsys::create_directories(remote_dir_);
    for (const Case& c : {Case{"matching key", true}, Case{"other key", false}}) {
        SCOPED_TRACE(c.name);
        fsys::create_directories(home_.path() / ".ssh");
        // Each round writes the file anew, so the hashed entry of the first round cannot decide
        // the second.
        write_file(known_hosts(), host_entry_name() + " " +
                                      (c.right_key ? server_key() : stranger_public_key()) + "\n");
        // Replaces the host names in the file by salted hashes, so the entry can no longer be
        // found by comparing text: the name has to be hashed with the salt of the entry.
        run_ok({"ssh-keygen", "-q", "-H", "-f", known_hosts().string()});
        const std::string hashed = read_file(known_hosts());
        // Checks the preparation and not the backend: "|1|" begins a hashed host name in OpenSSH's
        // format.
        ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;

        auto [ok, msg] = SFTPBackend(SftpSettings::parse(settings())).test_connection();
        EXPECT_EQ(ok, c.right_key) << msg;
        // With the matching key this also shows that the entry was recognised: a host taken for
        // unknown would have been added as a new line.
        EXPECT_EQ(read_file(known_hosts()), hashed);
    }
}

// ---- Authentication -----------------------------------------------------------------------

TEST_F(SftpTest, AuthenticatesWithKeyFilesAndPassword) {
    struct Case {
        const char* name;
        std::string key_file;
        std::string password;
    };
    // Most rows leave one way to log in. In the row with the password "wrong" the key has to be
    // what succeeds, and in the last two the key file cannot be found, so the backend has to go on
    // to the password.
    const std::vector<Case> cases = {
        {"ed25519 key", s_.ed25519_key, ""},
        {"ecdsa key", s_.ecdsa_key, ""},
        {"rsa key (signed with rsa-sha2)", s_.rsa_key, ""},
        {"key preferred over a wrong password", s_.ed25519_key, "wrong"},
        {"password", "", s_.password},
        {"tilde key file is not found, password used", "~/.ssh/id_ed25519", s_.password},
        {"missing key file, password used", (local_ / "nope").string(), s_.password},
    };
    // Were the tilde expanded, this unknown key would be offered and refused.
    stranger_public_key();
    fsys::create_directories(home_.path() / ".ssh");
    // Copies the private half, which exists only after the call above. It lies where
    // "~/.ssh/id_ed25519" would lead if the tilde stood for the temporary home.
    fsys::copy_file(local_ / "stranger", home_.path() / ".ssh" / "id_ed25519");
    // test_connection fails on a missing folder, which would look like a failed login here.
    fsys::create_directories(remote_dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json s = settings();
        s["key_file"] = c.key_file;
        s["password"] = c.password;
        auto [ok, msg] = SFTPBackend(SftpSettings::parse(s)).test_connection();
        EXPECT_TRUE(ok) << msg;
    }
}

TEST_F(SftpTest, FailedAuthenticationIsReported) {
    fsys::create_directories(remote_dir_);
    const auto locked = local_ / "locked";
    // The key is encrypted with a phrase that the settings do not carry, so the file exists but
    // cannot be used.
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret phrase", "-f", locked.string()});
    struct Case {
        const char* name;
        std::string key_file;
        std::string password;
        const char* expect;
    };
    // The rows with the unknown and the locked key also supply the right password and must fail
    // all the same: a key file that exists but does not work is an error, while one that is
    // missing, as in the test above, gives way to the password.
    const std::vector<Case> cases = {
        {"wrong password", "", "not-the-password", "did not accept the password"},
        {"unknown key", (local_ / "stranger").string(), s_.password, "did not accept the key"},
        {"passphrase-protected key", locked.string(), s_.password, "passphrase"},
        {"nothing at all", "", "", "no key file or password"},
    };
    // The table holds just the path of this key; the file itself has to exist before the first
    // connection, or the row would test a missing key file.
    stranger_public_key();
    // An agent of the session that runs the tests could otherwise offer a key and let a login
    // succeed that has to fail. The temporary home holds no default keys either.
    test::ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json s = settings();
        s["key_file"] = c.key_file;
        s["password"] = c.password;
        SFTPBackend backend(SftpSettings::parse(s));
        auto [ok, msg] = backend.test_connection();
        EXPECT_FALSE(ok);
        EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
        // An empty text is found at position 0 of any string, so the search below would report a
        // leak for a row without a password.
        if (!c.password.empty()) {
            EXPECT_EQ(msg.find(c.password), std::string::npos) << "the password leaked: " << msg;
        }
        EXPECT_THROW(backend.upload(local_file("x").string(), "x.txt", nullptr), Error);
    }
    EXPECT_FALSE(fsys::exists(remote_dir_ / "x.txt"));
}

TEST_F(SftpTest, WithoutCredentialsUsesTheDefaultKeys) {
    Json s = settings();
    s["password"] = "";
    // With the agent out of reach, a login that works must come from the key file put under its
    // default name below.
    test::ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
    fsys::create_directories(home_.path() / ".ssh");
    fsys::copy_file(s_.rsa_key, home_.path() / ".ssh" / "id_rsa");
    auto [ok, msg] = SFTPBackend(SftpSettings::parse(s)).test_connection();
    EXPECT_FALSE(ok) << "the folder does not exist yet, but authentication must have worked";
    // The connection test fails in either case because the folder is missing, so the message has
    // to tell whether the login was the cause. The upload after it creates the folder and settles
    // the matter.
    EXPECT_EQ(msg.find("Authentication failed"), std::string::npos) << msg;
    SFTPBackend(SftpSettings::parse(s))
        .upload(local_file("default key").string(), "d.txt", nullptr);
    EXPECT_EQ(read_file(remote_dir_ / "d.txt"), "default key");
}

TEST_F(SftpTest, WithoutCredentialsUsesTheAgent) {
    const auto sock = local_ / "agent.sock";
    // With -D the agent stays in the foreground instead of forking away, so this child is the
    // agent itself and stop() at the end reaches it.
    auto agent = process::Child::start({"ssh-agent", "-D", "-a", sock.string()}, true);
    // Waits for the socket for at most 100 times 50 ms, about five seconds; the assertion after
    // the loop tells a slow start from success.
    for (int i = 0; i < 100 && !fsys::exists(sock); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fsys::exists(sock)) << "ssh-agent did not start";
    // Has to be set before ssh-add runs, which finds the agent through this variable just as the
    // backend does.
    test::ScopedEnv env("SSH_AUTH_SOCK", sock.string());
    run_ok({"ssh-add", "-q", s_.ed25519_key});

    Json s = settings();
    s["password"] = "";
    SFTPBackend(SftpSettings::parse(s)).upload(local_file("agent").string(), "agent.txt", nullptr);
    EXPECT_EQ(read_file(remote_dir_ / "agent.txt"), "agent");
    agent.stop(std::chrono::seconds(2));
}

// ---- Faults -------------------------------------------------------------------------------

TEST_F(SftpTest, NothingListeningFailsClearly) {
    Json s = settings();
    const int port = free_loopback_port();
    s["port"] = port;
    SFTPBackend backend(SftpSettings::parse(s));
    try {
        backend.upload(local_file("x").string(), "x.txt", nullptr);
        FAIL() << "upload to a closed port succeeded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(s_.host + ":" + std::to_string(port)),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(backend.test_connection().first);
}

TEST_F(SftpTest, HostThatNeverAnswersTimesOut) {
    test::SilentServer silent;
    Json s = settings();
    s["port"] = silent.port();
    SFTPBackend backend(SftpSettings::parse(s));
    // The one second set here is the number that the expected message quotes; the wording stays "1
    // seconds" for a single one.
    backend.set_timeouts(std::chrono::seconds(1), std::chrono::seconds(1));
    auto [ok, msg] = backend.test_connection();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, "Connection failed: Cannot connect to " + s_.host + ":" +
                       std::to_string(silent.port()) + ": no answer within 1 seconds");
}

// A private sshd on `port`, so that stopping or killing its session processes touches no
// other test's connection.
process::Child start_private_sshd(int port) {
    // With -D the server does not detach, so its session processes stay below this child's pid,
    // where the helpers that stop or kill them look. "PidFile=none" keeps it from writing a pid
    // file in place of the shared service's.
    auto sshd = process::Child::start({test::env_or_empty("MORVAK_SSHD_BIN"), "-D", "-f",
                                       test::env_or_empty("MORVAK_SSHD_CONFIG"), "-o",
                                       "Port=" + std::to_string(port), "-o", "PidFile=none"},
                                      true);
    // Gives up after about five seconds and returns the child even so. The callers notice this
    // because their upload then fails before the callback has set its flag, which they check.
    for (int i = 0; i < 100 && !loopback_port_open(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return sshd;
}

bool can_start_private_sshd() {
    // Root is needed because sshd has to switch to the account that logs in.
    return !test::env_or_empty("MORVAK_SSHD_CONFIG").empty() &&
           !test::env_or_empty("MORVAK_SSHD_BIN").empty() && ::geteuid() == 0;
}

TEST_F(SftpTest, ServerKilledMidTransferNeverReportsSuccess) {
    if (!can_start_private_sshd()) {
        GTEST_SKIP() << "needs root and MORVAK_SSHD_CONFIG to start a private sshd";
    }
    const int port = free_loopback_port();
    auto sshd = start_private_sshd(port);
    Json s = settings();
    s["port"] = port;
    SFTPBackend backend(SftpSettings::parse(s));
    // Far more than can be under way at once: with this server the writer uses 8 writes of 255
    // KiB, about 2 MiB, so most of the 24 MiB is still to come when the first progress is
    // reported.
    const std::string content = pseudo_random_bytes(24 * 1024 * 1024, 7);
    bool killed = false;
    std::string link;
    try {
        link =
            backend.upload(local_file(content).string(), "big.bin", [&](uint64_t sent, uint64_t) {
                // Waits until some bytes have been reported, so that the login and the opening of
                // the file are over. The flag keeps later calls from signalling a pid that no
                // longer belongs to the server.
                if (sent > 0 && !killed) {
                    test::kill_process_tree(sshd.pid());
                    killed = true;
                }
            });
        FAIL() << "upload reported success after the server was killed: " << link;
    } catch (const Error& e) {
        // Tells the intended fault from an earlier one: an upload that could not even connect
        // would throw an Error too.
        EXPECT_TRUE(killed);
        EXPECT_FALSE(std::string(e.what()).empty());
        EXPECT_NE(std::string(e.what()).find(s_.host), std::string::npos) << e.what();
    }
    sshd.stop(std::chrono::seconds(2));
}

TEST_F(SftpTest, StalledTransferFails) {
    if (!can_start_private_sshd()) {
        GTEST_SKIP() << "needs root and MORVAK_SSHD_CONFIG to start a private sshd";
    }
    const int port = free_loopback_port();
    auto sshd = start_private_sshd(port);
    Json s = settings();
    s["port"] = port;
    SFTPBackend backend(SftpSettings::parse(s));
    backend.set_timeouts(std::chrono::seconds(15), std::chrono::seconds(1));
    const std::string content = pseudo_random_bytes(24 * 1024 * 1024, 9);
    bool stopped = false;
    try {
        backend.upload(local_file(content).string(), "stalled.bin", [&](uint64_t sent, uint64_t) {
            if (sent > 0 && !stopped) {
                // The processes are stopped and not killed: the kernel keeps the connection open,
                // so the client sees neither an error nor an end, and a time limit has to finish
                // the upload.
                test::signal_descendants(sshd.pid(), SIGSTOP);
                stopped = true;
            }
        });
        // Does not return as FAIL() would, so the lines after the try block still wake and end the
        // stopped processes.
        ADD_FAILURE() << "upload reported success while the server was stopped";
    } catch (const Error& e) {
        EXPECT_TRUE(stopped);
        const std::string what = e.what();
        // Either text is right: it depends on whether the limit ran out while the client waited
        // for a reply or while it waited for room to send more.
        EXPECT_TRUE(what.find("did not answer") != std::string::npos ||
                    what.find("stopped accepting") != std::string::npos)
            << what;
    }
    // A stopped process acts on most signals only once it is continued, so it is woken before it
    // is ended.
    test::signal_descendants(sshd.pid(), SIGCONT);
    test::kill_process_tree(sshd.pid());
    sshd.stop(std::chrono::seconds(2));
}

// The SFTP channel of a real connection, as the backend feeds it to the writer.
class ChannelStream : public sftp::Stream {
public:
    // Keeps a reference and does not own the channel, which has to outlive the stream. The tests
    // declare the channel first, so it is destroyed after the stream and the writer.
    explicit ChannelStream(ssh::Channel& c) : c_(c) {}
    void write_all(const void* d, std::size_t n, std::chrono::milliseconds limit,
                   const std::function<void()>* waiting) override {
        c_.write_all(d, n, limit, waiting);
    }
    std::size_t read_some(void* d, std::size_t n, std::chrono::milliseconds t) override {
        return c_.read_some(d, n, t);
    }

private:
    ssh::Channel& c_;
};

TEST_F(SftpTest, OpenSshServerGetsTheLargeWrites) {
    // Goes below the backend to reach the writer's own numbers. The order matters: the host key is
    // checked before any credentials are offered, and a channel can be opened only in an
    // authenticated session.
    ssh::ConnectOptions o;
    o.host = s_.host;
    o.port = s_.port;
    o.user = s_.user;
    // Host keys are read and recorded in the temporary home, as they are for the backend.
    o.ssh_dir = home_.path() / ".ssh";
    ssh::Session session(o);
    session.connect();
    session.verify_host_key();
    session.authenticate_with_key_file(s_.ed25519_key);
    ssh::Channel channel(session);
    channel.open_subsystem("sftp");
    ChannelStream stream(channel);
    sftp::PipelinedWriter writer(stream, session.where());
    writer.start();
    // Read after start(), which exchanges the first messages with the server. A write of 255 KiB
    // leaves 1 KiB for the headers within the 256 KiB that OpenSSH accepts as one SFTP message.
    EXPECT_EQ(writer.chunk_size(), 255u * 1024);
    EXPECT_EQ(writer.window(), 8u);

    // The folder belongs to the user running the test, so it is handed to the login account, or
    // the writer could not create files in it. A group of -1 leaves the group as it is.
    fsys::create_directories(remote_dir_);
    ASSERT_EQ(
        ::chown(remote_dir_.c_str(), ::getpwnam(s_.user.c_str())->pw_uid, static_cast<gid_t>(-1)),
        0)
        << std::strerror(errno);
    // Three full writes and one more of a single byte: 3 * 261120 + 1 = 783361 bytes.
    const std::string content = pseudo_random_bytes(3 * 255 * 1024 + 1, 11);
    EXPECT_EQ(writer.put(local_file(content).string(), (remote_dir_ / "w.bin").string(),
                         [](std::uint64_t) {}),
              content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, some 780 KB
    // each.
    EXPECT_TRUE(read_file(remote_dir_ / "w.bin") == content);
    // A second file on the same channel.
    EXPECT_EQ(writer.put(local_file("again").string(), (remote_dir_ / "w2.bin").string(),
                         [](std::uint64_t) {}),
              5u);
    EXPECT_EQ(read_file(remote_dir_ / "w2.bin"), "again");
}

// ---- Replacing files -------------------------------------------------------------------------

std::set<std::string> names_in(const fsys::path& dir) {
    // A set makes the comparison independent of the order in which the directory lists its
    // entries. Hidden names are included, which the tests need in order to see temporary files;
    // "." and ".." are not.
    std::set<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

TEST_F(SftpTest, ServerKilledMidTransferLeavesNoPartialFile) {
    if (!can_start_private_sshd()) {
        GTEST_SKIP() << "needs root and MORVAK_SSHD_CONFIG to start a private sshd";
    }
    // Has a name of its own because the next local_file call writes the default "source.bin" and
    // would replace these 24 MiB.
    const auto src = local_file(pseudo_random_bytes(24 * 1024 * 1024, 13), "big-source.bin");
    SFTPBackend first(SftpSettings::parse(settings()));
    first.upload(local_file("earlier, complete").string(), "big.bin", nullptr);
    // Over an earlier file, and under a name that had none.
    for (const std::string name : {"big.bin", "fresh.bin"}) {
        SCOPED_TRACE(name);
        const int port = free_loopback_port();
        // Each round starts its own server, since the one before was killed.
        auto sshd = start_private_sshd(port);
        Json s = settings();
        s["port"] = port;
        SFTPBackend backend(SftpSettings::parse(s));
        bool killed = false;
        EXPECT_THROW(backend.upload(src.string(), name,
                                    [&](uint64_t sent, uint64_t) {
                                        // At 2 MiB of 24 the server holds a good part of the file
                                        // but far from all of it, which is the state that must not
                                        // show under the final name.
                                        if (sent > 2 * 1024 * 1024 && !killed) {
                                            test::kill_process_tree(sshd.pid());
                                            killed = true;
                                        }
                                    }),
                     Error);
        EXPECT_TRUE(killed);
        sshd.stop(std::chrono::seconds(2));
        // Checked in both rounds: the transfer goes to a temporary name, so the earlier file stays
        // whole until the new one is complete.
        EXPECT_EQ(read_file(remote_dir_ / "big.bin"), "earlier, complete");
        EXPECT_FALSE(fsys::exists(remote_dir_ / "fresh.bin"));
        // What the server kept of the transfer has a hidden name of its own.
        for (const auto& n : names_in(remote_dir_)) {
            // The client cannot delete its temporary file over a dead connection, so a leftover
            // such as ".big.bin.xyz" is accepted. The second round may still find the one from the
            // first, hence both prefixes in each round.
            EXPECT_TRUE(n == "big.bin" || n.rfind(".big.bin.", 0) == 0 ||
                        n.rfind(".fresh.bin.", 0) == 0)
                << n;
        }
    }
}

TEST_F(SftpTest, CancelledUploadLeavesNothingBehind) {
    SFTPBackend backend(SftpSettings::parse(settings()));
    backend.upload(local_file("earlier, complete").string(), "big.bin", nullptr);
    const auto src = local_file(pseudo_random_bytes(8 * 1024 * 1024, 17));
    for (const std::string name : {"big.bin", "fresh.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(backend.upload(src.string(), name,
                                    [](uint64_t sent, uint64_t) {
                                        if (sent > 1024 * 1024) {
                                            // The exception leaves the progress callback and
                                            // passes through upload(), which has to let it out
                                            // with its own type, so that a caller can tell
                                            // cancelling from a failure.
                                            throw Cancelled();
                                        }
                                    }),
                     Cancelled);
        // Stricter than after a killed server: the connection still works here, so the temporary
        // file has to be removed as well and not merely be hidden.
        EXPECT_EQ(names_in(remote_dir_), std::set<std::string>{"big.bin"});
        EXPECT_EQ(read_file(remote_dir_ / "big.bin"), "earlier, complete");
    }
}

TEST_F(SftpTest, LinkAtTheDestinationIsReplacedNotFollowed) {
    SFTPBackend backend(SftpSettings::parse(settings()));
    // Makes the server create the folder, which then belongs to the account and lets it replace
    // the links placed there below.
    backend.upload(local_file("first").string(), "first.txt", nullptr);
    // A file the account may write, outside the upload folder, and a link to it inside.
    const fsys::path victims = remote_dir_.string() + "-victims";
    cleanup_.push_back(victims);
    fsys::create_directories(victims);
    write_file(victims / "victim.txt", "victim");
    // With 0666 the account could write to this file through the link, so an unchanged content
    // shows that the link was not followed and not merely that access was refused.
    fsys::permissions(victims / "victim.txt", fsys::perms(0666));
    // The target is relative to the folder that holds the link: "../" leads to the parent, where
    // the victims folder lies beside remote_dir_.
    fsys::create_symlink("../" + victims.filename().string() + "/victim.txt",
                         remote_dir_ / "report.txt");
    fsys::create_symlink("../" + victims.filename().string() + "/absent.txt",
                         remote_dir_ / "dangling.txt");

    backend.upload(local_file("uploaded").string(), "report.txt", nullptr);
    backend.upload(local_file("also uploaded").string(), "dangling.txt", nullptr);

    EXPECT_FALSE(fsys::is_symlink(remote_dir_ / "report.txt"));
    EXPECT_EQ(read_file(remote_dir_ / "report.txt"), "uploaded");
    EXPECT_FALSE(fsys::is_symlink(remote_dir_ / "dangling.txt"));
    EXPECT_EQ(read_file(remote_dir_ / "dangling.txt"), "also uploaded");
    EXPECT_EQ(read_file(victims / "victim.txt"), "victim");
    EXPECT_FALSE(fsys::exists(victims / "absent.txt"));
    // Lists the folder as a whole, so a temporary file left behind by one of the three uploads
    // would show too.
    EXPECT_EQ(names_in(remote_dir_),
              (std::set<std::string>{"first.txt", "report.txt", "dangling.txt"}));
}

TEST_F(SftpTest, ServersWithoutPosixRenameGetTheFileReplacedToo) {
    ssh::ConnectOptions o;
    o.host = s_.host;
    o.port = s_.port;
    o.user = s_.user;
    o.ssh_dir = home_.path() / ".ssh";
    ssh::Session session(o);
    session.connect();
    session.verify_host_key();
    session.authenticate_with_key_file(s_.ed25519_key);
    fsys::create_directories(remote_dir_);
    ASSERT_EQ(
        ::chown(remote_dir_.c_str(), ::getpwnam(s_.user.c_str())->pw_uid, static_cast<gid_t>(-1)),
        0)
        << std::strerror(errno);
    write_file(remote_dir_ / "victim.txt", "victim");
    fsys::permissions(remote_dir_ / "victim.txt", fsys::perms(0666));

    // Both rounds run in one session, each on a channel and a writer of its own, because the
    // option is given when the writer is built.
    for (const bool posix_rename : {true, false}) {
        SCOPED_TRACE(posix_rename ? "posix-rename" : "remove, then rename");
        ssh::Channel channel(session);
        channel.open_subsystem("sftp");
        ChannelStream stream(channel);
        sftp::WriterOptions options;
        // Switching it off makes the writer act as if the server lacked the extension. OpenSSH's
        // plain SFTP rename refuses a name that is taken, so the old file then has to be removed
        // first.
        options.posix_rename = posix_rename;
        sftp::PipelinedWriter writer(stream, session.where(), options);
        writer.start();
        EXPECT_EQ(writer.has_posix_rename(), posix_rename);

        write_file(remote_dir_ / "old.txt", "an older and longer file");
        // create_symlink fails if the name exists. In the first round there is nothing to remove,
        // which is no error; in the second the name is held by the regular file that replaced the
        // link.
        fsys::remove(remote_dir_ / "link.txt");
        fsys::create_symlink("victim.txt", remote_dir_ / "link.txt");
        for (const std::string name : {"old.txt", "link.txt", "new.txt"}) {
            SCOPED_TRACE(name);
            // The result counts the bytes written, and "new content" has 11. The older file is
            // longer, so a tail left over from it would show in the content check.
            EXPECT_EQ(writer.put_replacing(local_file("new content").string(),
                                           (remote_dir_ / name).string(), [](std::uint64_t) {}),
                      11u);
            EXPECT_FALSE(fsys::is_symlink(remote_dir_ / name));
            EXPECT_EQ(read_file(remote_dir_ / name), "new content");
        }
        EXPECT_EQ(read_file(remote_dir_ / "victim.txt"), "victim");
        EXPECT_EQ(names_in(remote_dir_),
                  (std::set<std::string>{"victim.txt", "old.txt", "link.txt", "new.txt"}));
    }
}

// ---- Links -----------------------------------------------------------------------------------

TEST_F(SftpTest, LinkWithoutBaseUrlLeadsBackToTheServer) {
    // g_uri_get_port returns -1 when a URI names no port, so the way back below needs a link that
    // carries one.
    ASSERT_NE(s_.port, 22) << "the test server is expected on a port of its own";
    SFTPBackend backend(SftpSettings::parse(settings()));
    const std::string link = backend.upload(local_file("first").string(), "f.txt", nullptr);
    // Taken apart as a URI, the link gives the address that reaches the file again.
    c_ptr<GUri, g_uri_unref> uri(g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr));
    ASSERT_TRUE(uri) << link;
    EXPECT_STREQ(g_uri_get_scheme(uri.get()), "sftp");
    // The folder is taken from the link's path by cutting off the file name. GLib has undone the
    // percent-escapes by then, so the path can be used as it is.
    Json again = settings(fsys::path(g_uri_get_path(uri.get())).parent_path().string());
    again["host"] = g_uri_get_host(uri.get());
    again["port"] = g_uri_get_port(uri.get());
    EXPECT_EQ(again["port"], s_.port) << link;
    SFTPBackend(SftpSettings::parse(again)).upload(local_file("second").string(), "f.txt", nullptr);
    EXPECT_EQ(read_file(remote_dir_ / "f.txt"), "second");
}

TEST_F(SftpTest, LinkPathNamesTheFileWritten) {
    SFTPBackend backend(SftpSettings::parse(settings()));
    // Each name holds something a URI cannot carry as it is. In "x.%2e#x" the percent sign itself
    // must be escaped, or decoding would turn "%2e" into a dot and lead to "x..#x". The last one
    // is a four-byte UTF-8 character.
    const std::string names[] = {"a b.txt", "x.%2e#x", "y.png?x=1", "c\x01d.txt",
                                 "\xF0\x9F\x98\x80.png"};
    const std::string before = link_root() + remote_dir_.string() + "/";
    for (const auto& name : names) {
        const std::string link = backend.upload(local_file(name).string(), name, nullptr);
        ASSERT_EQ(link.rfind(before, 0), 0u) << link;
        const std::string encoded = link.substr(before.size());
        EXPECT_EQ(encoded.find_first_of("?# /"), std::string::npos) << link;
        // Each file contains its own name, so reading it through the decoded link shows that the
        // link leads to that very file and not to one with a similar name.
        EXPECT_EQ(read_file(remote_dir_ / test::percent_decode(encoded)), name) << link;
    }
}

} // namespace
} // namespace morvak
