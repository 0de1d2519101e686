// `morvak --print`: the real program run as a script would run it, without a display, a session
// bus or a running instance, against the local folder, the test sshd and the local S3 server.
#include "net/s3/s3_signer.h"
#include "platform/json_file.h"
#include "platform/process.h"
#include "support/s3_tool.h"
#include "support/slow_relay.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

namespace fsys = std::filesystem;

// What one run of the program left behind, filled by print(). `out` is the captured standard
// output and `links` is that same text split into lines, so an unexpected line there shows up as a
// wrong link count. `err` is read back from a file, apart from `out`.
struct Outcome {
    process::Result result;
    std::string out;
    std::string err;
    std::vector<std::string> links;
};

// Splits with std::getline, so the newline that ends the last line adds no empty element: "a\nb\n"
// gives two lines and an empty text gives none. An empty line in the middle does count, which the
// tests that check the number of lines rely on.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A test writes settings with configure(), runs the program with print() and then looks at the
// links, the standard error text and history(). The home folder lives as long as the test, so
// several runs in one test add to the same history and the same upload folder.
class PrintRun : public ::testing::Test {
protected:
    // The settings file as Preferences would leave it; missing keys take their defaults.
    void configure(const Json& settings) { write_settings(home.path(), settings); }

    // The upload folder lies inside the temporary home and goes away with it. The mode decides
    // what a stored file is called; tests that compare whole names ask for "original", and those
    // that crowd many uploads into one second ask for "timestamp".
    Json local_settings(const std::string& mode = "uuid") const {
        return Json{{"backend", "local"},
                    {"local", {{"upload_dir", (home.path() / "Uploads").string()}}},
                    {"general", {{"filename_mode", mode}}}};
    }

    // The port alone stands for the whole sshd setup: host, user, password and root are read later
    // without a check of their own. The S3 test below treats its endpoint the same way.
    bool have_sshd() const { return !env_or_empty("MORVAK_SSHD_PORT").empty(); }
    bool have_s3() const { return !env_or_empty("S3RVER_ENDPOINT").empty(); }

    // The sftp and s3 sections for the test servers, each in a folder of its own.
    Json server_sections(const std::string& password = env_or_empty("MORVAK_SSHD_PASSWORD")) {
        // Besides returning the sections, this sets `sftp_dir` and `s3_prefix`. Tests build the
        // links they expect from these two members, so they must call this function first, and
        // TearDown() uses `sftp_dir` to clean up.
        const std::string tag = crypto_tag();
        sftp_dir = fsys::path(env_or_empty("MORVAK_SSHD_ROOT")) / ("print-" + tag);
        s3_prefix = "print-" + tag + "/";
        // std::stoi throws on an empty string, so the port falls back to 22 when no sshd is
        // configured. That lets a test that needs only S3 build both sections.
        return Json{{"sftp",
                     {{"host", env_or_empty("MORVAK_SSHD_HOST")},
                      {"port", have_sshd() ? std::stoi(env_or_empty("MORVAK_SSHD_PORT")) : 22},
                      {"username", env_or_empty("MORVAK_SSHD_USER")},
                      {"password", password},
                      {"remote_path", sftp_dir.string()}}},
                    {"s3",
                     {{"bucket", env_or_empty("S3RVER_BUCKET")},
                      {"region", env_or_empty("S3RVER_REGION")},
                      {"access_key", env_or_empty("S3RVER_ACCESS_KEY")},
                      {"secret_key", env_or_empty("S3RVER_SECRET_KEY")},
                      {"endpoint_url", env_or_empty("S3RVER_ENDPOINT")},
                      {"prefix", s3_prefix}}}};
    }

    // The test name keeps tests apart and the process id keeps apart test programs running at the
    // same time against the same servers, as in "RefusedLoginIsOneFailureLinePerFile-4711".
    std::string crypto_tag() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->name()) + "-" + std::to_string(::getpid());
    }

    void TearDown() override {
        // An empty `sftp_dir` means the test never asked for server sections, so there is nothing
        // to remove. The error code overload keeps a failed removal from throwing out of the
        // teardown.
        std::error_code ec;
        if (!sftp_dir.empty()) {
            fsys::remove_all(sftp_dir, ec);
        }
    }

    // The program with no DISPLAY, no WAYLAND_DISPLAY and a session bus that is not there;
    // standard error goes to a file, so it is not a terminal. `streams`, shell redirections,
    // may send standard output elsewhere. `retry_seconds` replaces the time uploads keep trying.
    Outcome print(const std::vector<std::string>& args, const std::string& streams = {},
                  const std::string& retry_seconds = {}) const {
        std::vector<std::string> add = {"HOME=" + home.path().string(),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                            (scratch / "no-bus").string()};
        // The variable is among the names taken out of the inherited environment below, so without
        // this argument the program uses its own time, whatever the shell that started the tests
        // had set.
        if (!retry_seconds.empty()) {
            add.push_back("MORVAK_RETRY_SECONDS=" + retry_seconds);
        }
        const auto env =
            environment_for_child({"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                                   "DBUS_SESSION_BUS_ADDRESS", "MORVAK_RETRY_SECONDS"},
                                  add);
        const auto err_file = scratch / ("stderr-" + std::to_string(runs_++));
        // The shell gets the error file as $0 and the program with its arguments as "$@", so names
        // with spaces or newlines arrive unchanged. Standard error is redirected first, which also
        // catches complaints from `streams`. That text is pasted in as shell code and must end
        // with a semicolon. The last exec replaces the shell, so the exit status or signal seen is
        // the program's own.
        std::vector<std::string> argv = {"sh", "-c", "exec 2>\"$0\"; " + streams + " exec \"$@\"",
                                         err_file.string(), MORVAK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        process::Options opt;
        opt.env = env;
        opt.capture_output = true;
        opt.timeout = 120s;
        Outcome r;
        r.result = process::run(argv, opt);
        r.out = r.result.output;
        r.err = read_file(err_file);
        r.links = lines_of(r.out);
        return r;
    }

    std::vector<Json> history() const {
        // No file means that nothing was recorded, which tests of failed runs check as an empty
        // list. A file that is there but is not valid JSON makes the parser throw, and the test
        // fails. The order of the file is kept.
        const auto file = home.path() / ".config" / "morvak" / "history.json";
        if (!fsys::exists(file)) {
            return {};
        }
        Json parsed = Json::parse(read_file(file));
        return {parsed.begin(), parsed.end()};
    }

    // Files of distinct content; all named alike where `same_name`, in folders of their own.
    std::vector<std::string> sources(int count, const std::string& tag = "f") const {
        std::vector<std::string> paths;
        // Every file gets a folder of its own, named by tag and number, such as "f0" or "a3". The
        // file names hold a space, and two sets with different tags hold the same names, so a file
        // is told apart by its content.
        for (int i = 0; i < count; ++i) {
            const auto dir = scratch / (tag + std::to_string(i));
            fsys::create_directories(dir);
            const auto p = dir / ("note " + std::to_string(i) + ".txt");
            write_file(p, content_of(tag, i));
            paths.push_back(p.string());
        }
        return paths;
    }
    // Tag and number are both in the text, so a swapped link is noticed, and the padding makes the
    // sizes differ too: for tag "f", number 0 gives 11 bytes and number 2 gives 11 + 2 * 997 =
    // 2005.
    static std::string content_of(const std::string& tag, int i) {
        return tag + " content " + std::to_string(i) +
               std::string(static_cast<size_t>(i) * 997, 'x');
    }

    TempDir home;
    TempDir scratch;
    fsys::path sftp_dir;
    std::string s3_prefix;
    mutable int runs_ = 0;
};

std::string file_link_path(const std::string& link) {
    EXPECT_EQ(link.rfind("file://", 0), 0u) << link;
    return percent_decode(link.substr(7));
}

} // namespace

TEST_F(PrintRun, LinksInArgumentOrderEachRecordedWithoutAnyDisplay) {
    configure(local_settings("timestamp"));
    const auto files = sources(6);
    // The long and the short flag run one after the other in the same home, so the history checked
    // after the loop holds two runs of six entries.
    for (const char* flag : {"--print", "-p"}) {
        SCOPED_TRACE(flag);
        std::vector<std::string> args{flag};
        args.insert(args.end(), files.begin(), files.end());
        const Outcome r = print(args);
        ASSERT_TRUE(r.result.exited) << r.err;
        EXPECT_EQ(r.result.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no progress when standard error is not a terminal";
        ASSERT_EQ(r.links.size(), files.size()) << r.out;
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(read_file(file_link_path(r.links[i])), content_of("f", static_cast<int>(i)))
                << r.links[i];
        }
        // A set drops duplicates, so its size equals the number of files only if no two links are
        // the same, even when timestamp names fall into the same second.
        EXPECT_EQ(std::set<std::string>(r.links.begin(), r.links.end()).size(), files.size())
            << "one second, six files, six names";
    }
    const auto entries = history();
    ASSERT_EQ(entries.size(), 2 * files.size());
    // Newest first, as the window records them: the second run's last file on top.
    for (size_t i = 0; i < files.size(); ++i) {
        // The index runs backwards through the newest run: with six files, file 0 is expected at
        // entry 5 and file 5 at entry 0. Entries 6 to 11 belong to the first run.
        const Json& e = entries[files.size() - 1 - i];
        EXPECT_EQ(e["filename"], "note " + std::to_string(i) + ".txt");
        EXPECT_EQ(e["backend"], "local");
        EXPECT_EQ(e["size"], content_of("f", static_cast<int>(i)).size());
        EXPECT_EQ(e["url"].get<std::string>().rfind("file://", 0), 0u);
        // Compares the order of the keys as well as their names. This needs a Json type that keeps
        // the order of the file; one that sorts its keys would put "backend" first.
        EXPECT_EQ(std::vector<std::string>({"filename", "url", "backend", "timestamp", "size"}),
                  [&] {
                      std::vector<std::string> keys;
                      for (auto it = e.begin(); it != e.end(); ++it) {
                          keys.push_back(it.key());
                      }
                      return keys;
                  }());
    }
}

TEST_F(PrintRun, FilesThatCannotBeReadFailWithOneLineEach) {
    configure(local_settings());
    const auto good = sources(2);
    const std::string missing = (scratch / "missing.txt").string();
    // This is the folder sources() made for the first good file, so the path exists but is a
    // directory. That gives a second kind of failure next to the missing file.
    const std::string folder = (scratch / "f0").string();
    const Outcome r = print({"--print", good[0], missing, folder, good[1]});
    ASSERT_TRUE(r.result.exited);
    EXPECT_EQ(r.result.exit_status, 1);
    ASSERT_EQ(r.links.size(), 2u) << r.out;
    EXPECT_EQ(read_file(file_link_path(r.links[0])), content_of("f", 0));
    EXPECT_EQ(read_file(file_link_path(r.links[1])), content_of("f", 1));
    // The whole text is compared, so the failures must come in argument order and nothing else may
    // be said. The good file after them still has to be uploaded.
    EXPECT_EQ(r.err, "morvak: " + missing + ": No such file or directory\nmorvak: " + folder +
                         ": not a regular file\n");
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(PrintRun, UnreadableHistoryIsKeptAsideAndSaidOnce) {
    configure(local_settings());
    const auto config_dir = home.path() / ".config" / "morvak";
    // The doubled comma makes this invalid JSON, although it starts like a real history.
    const std::string broken = "[{\"filename\": \"a\"},,]";
    write_file(config_dir / "history.json", broken);
    const auto files = sources(2);
    const Outcome r = print({"--print", files[0], files[1]});
    ASSERT_TRUE(r.result.exited);
    EXPECT_EQ(r.result.exit_status, 0) << r.err;
    EXPECT_EQ(r.links.size(), 2u);
    // Only the start of the name of the kept file is fixed, so the message is compared as a prefix
    // and the file itself is found by listing the folder. Its content must be the broken text,
    // byte for byte.
    const std::string said = "morvak: the upload history could not be read; it was kept as " +
                             (config_dir / "history.json.broken-").string();
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << "said once: " << r.err;
    EXPECT_EQ(history().size(), 2u);
    std::vector<std::string> kept;
    for (const auto& name : names_in(config_dir)) {
        if (name.rfind("history.json.broken-", 0) == 0) {
            kept.push_back(name);
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(config_dir / kept[0]), broken);
}

TEST_F(PrintRun, CommandLineMistakesAreUsageErrors) {
    configure(local_settings());
    const auto files = sources(1);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // An empty backend name counts as an unknown backend and not as a missing option. Most of
    // these cases name a good file, so the empty history checked after the loop shows that a
    // mistake stops the run before an upload.
    const Case cases[] = {
        {{"--print", "--backend", "dropbox", files[0]},
         "morvak: unknown backend \"dropbox\" (choose local, sftp, s3 or digitalocean)\n"},
        {{"--print", "--backend", "", files[0]}, "morvak: unknown backend \"\""},
        {{"--backend", "s3", files[0]}, "morvak: --backend works with --print only\n"},
        {{"--print"}, "morvak: --print needs at least one file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome r = print(c.args);
        ASSERT_TRUE(r.result.exited);
        // Status 2 is for a wrong command line, while a run whose files fail ends with 1. The
        // message is compared as a prefix, so more text may follow it.
        EXPECT_EQ(r.result.exit_status, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(history().empty());
    const Outcome help = print({"--help"});
    for (const char* text : {"-p, --print", "--backend=ID", "local, sftp, s3 or digitalocean"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << help.out;
    }
}

TEST_F(PrintRun, BackendOptionUploadsToAnotherConfiguredBackendForThisRunOnly) {
    if (!have_sshd() || !have_s3()) {
        GTEST_SKIP() << "needs the sshd and S3 test services (MORVAK_SSHD_*, S3RVER_*)";
    }
    Json settings = local_settings("uuid");
    // update() adds the two server sections and leaves "backend" at local, so only the command
    // line can send these files elsewhere.
    settings.update(server_sections());
    configure(settings);
    const std::string config_before = read_file(home.path() / ".config/morvak/config.json");
    const auto files = sources(3);

    std::vector<std::string> args{"--print", "--backend", "sftp"};
    args.insert(args.end(), files.begin(), files.end());
    const Outcome sftp = print(args);
    ASSERT_TRUE(sftp.result.exited);
    EXPECT_EQ(sftp.result.exit_status, 0) << sftp.err;
    ASSERT_EQ(sftp.links.size(), files.size()) << sftp.out << sftp.err;
    // The folder is an absolute path and brings its own slash after the port. What follows the
    // base in a link is the percent-encoded file name, which is then read straight from the
    // server's folder on disk.
    const std::string sftp_base = "sftp://" + env_or_empty("MORVAK_SSHD_HOST") + ":" +
                                  env_or_empty("MORVAK_SSHD_PORT") + sftp_dir.string() + "/";
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(sftp.links[i].rfind(sftp_base, 0), 0u) << sftp.links[i];
        EXPECT_EQ(read_file(sftp_dir / percent_decode(sftp.links[i].substr(sftp_base.size()))),
                  content_of("f", static_cast<int>(i)));
    }

    // Element 2 is the value after --backend. The files and the settings stay the same for the
    // second run.
    args[2] = "s3";
    const Outcome s3 = print(args);
    ASSERT_TRUE(s3.result.exited);
    EXPECT_EQ(s3.result.exit_status, 0) << s3.err;
    ASSERT_EQ(s3.links.size(), files.size()) << s3.out << s3.err;
    const std::string s3_base =
        env_or_empty("S3RVER_ENDPOINT") + "/" + env_or_empty("S3RVER_BUCKET") + "/" + s3_prefix;
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(s3.links[i].rfind(s3_base, 0), 0u) << s3.links[i];
        // The stored object is checked by its hash: the tool reports the sha256 of the object
        // under the decoded key, and it must match that of the source text.
        const Json head =
            run_s3_tool({"head", env_or_empty("S3RVER_BUCKET"),
                         s3_prefix + percent_decode(s3.links[i].substr(s3_base.size()))});
        EXPECT_EQ(head["sha256"], s3::sha256_hex(content_of("f", static_cast<int>(i))));
    }

    EXPECT_EQ(read_file(home.path() / ".config/morvak/config.json"), config_before)
        << "the settings keep their own backend";
    std::multiset<std::string> backends;
    for (const auto& e : history()) {
        backends.insert(e["backend"].get<std::string>());
    }
    EXPECT_EQ(backends, (std::multiset<std::string>{"s3", "s3", "s3", "sftp", "sftp", "sftp"}));
}

TEST_F(PrintRun, RefusedLoginIsOneFailureLinePerFile) {
    if (!have_sshd()) {
        GTEST_SKIP() << "needs the sshd test service (MORVAK_SSHD_*)";
    }
    Json settings = local_settings();
    settings.update(server_sections("not-the-password"));
    settings["backend"] = "sftp";
    configure(settings);
    const auto files = sources(2);
    const Outcome r = print({"--print", files[0], files[1]});
    ASSERT_TRUE(r.result.exited);
    EXPECT_EQ(r.result.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("morvak: " + files[i] + ": ", 0), 0u) << lines[i];
        // The first letter is left out so that both "Authentication" and "authentication" match.
        EXPECT_NE(lines[i].find("uthentication"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(history().empty());
}

// A script's many files go over one logged-in connection per upload worker (four), not one
// each, to SFTP and to S3 alike; none stays open after the run.
TEST_F(PrintRun, ManyFilesGoOverOneConnectionPerWorker) {
    if (!have_sshd() || !have_s3()) {
        GTEST_SKIP() << "needs the sshd and S3 test services (MORVAK_SSHD_*, S3RVER_*)";
    }
    const std::string s3_direct = env_or_empty("S3RVER_DIRECT_ENDPOINT");
    SlowRelay ssh_relay(std::stoi(env_or_empty("MORVAK_SSHD_PORT")), 0);
    SlowRelay s3_relay(std::stoi(s3_direct.substr(s3_direct.rfind(':') + 1)), 0);
    Json settings = local_settings("original");
    settings.update(server_sections());
    settings["sftp"]["port"] = ssh_relay.port();
    settings["s3"]["endpoint_url"] = "http://127.0.0.1:" + std::to_string(s3_relay.port());
    configure(settings);
    // Forty files are far more than four workers, so a connection for every file would break the
    // limit of 4 clearly.
    const auto files = sources(40);
    for (const char* backend : {"sftp", "s3"}) {
        SCOPED_TRACE(backend);
        std::vector<std::string> args{"--print", "--backend", backend};
        args.insert(args.end(), files.begin(), files.end());
        const Outcome r = print(args);
        ASSERT_TRUE(r.result.exited);
        EXPECT_EQ(r.result.exit_status, 0) << r.err;
        EXPECT_EQ(r.links.size(), files.size()) << r.err;
        // Each backend has a relay of its own, so the connections of the SFTP run do not count
        // towards the S3 run. The relay may notice a close a little after the program has ended,
        // hence the wait for zero open ones.
        const SlowRelay& relay = std::string(backend) == "sftp" ? ssh_relay : s3_relay;
        EXPECT_GE(relay.stats().connections, 1);
        EXPECT_LE(relay.stats().connections, 4);
        EXPECT_TRUE(relay.wait_for([](const RelayStats& s) { return s.open == 0; }));
    }
    for (size_t i = 0; i < files.size(); ++i) {
        // The "original" mode stores "note 3.txt" as "note_3.txt". The contents are compared
        // inside EXPECT_TRUE so that a mismatch does not print up to 39 KB of padding.
        const auto stored = sftp_dir / ("note_" + std::to_string(i) + ".txt");
        EXPECT_TRUE(read_file(stored) == content_of("f", static_cast<int>(i))) << stored;
    }
}

TEST_F(PrintRun, ProgressGoesToATerminalOnly) {
    if (process::run({"sh", "-c", "command -v script"}).exit_status != 0) {
        GTEST_SKIP() << "script(1) is missing: no terminal to run the program on";
    }
    configure(local_settings());
    write_file(scratch / "big.bin", std::string(1 << 20, 'b'));
    // The same upload with standard error on a file shows nothing there.
    const Outcome r = print({"--print", (scratch / "big.bin").string()});
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // script(1) gives the program a terminal on every stream.
    process::Options opt;
    opt.capture_output = true;
    opt.timeout = 60s;
    opt.env = environment_for_child({"HOME", "DISPLAY"}, {"HOME=" + home.path().string()});
    // With -e script(1) returns the exit status of the program, so ok() speaks for the upload. The
    // recording goes to /dev/null, while the terminal's text, progress and link together, comes
    // back as the captured output.
    const auto tty = process::run(
        {"script", "-qefc",
         std::string(MORVAK_BINARY) + " --print " + (scratch / "big.bin").string(), "/dev/null"},
        opt);
    EXPECT_TRUE(tty.ok()) << tty.output;
    EXPECT_NE(tty.output.find("Uploading: 0 of 1 done"), std::string::npos) << tty.output;
    EXPECT_NE(tty.output.find("file://"), std::string::npos) << tty.output;
}

// Two runs at once, each several files, four at a time: every upload stays in the history, once,
// each run's in the order of its links.
TEST_F(PrintRun, ConcurrentRunsKeepEveryHistoryEntry) {
    configure(local_settings("timestamp"));
    const auto first = sources(8, "a");
    const auto second = sources(8, "b");
    Outcome runs[2];
    std::thread other([&] {
        std::vector<std::string> args{"--print"};
        args.insert(args.end(), second.begin(), second.end());
        runs[1] = print(args);
    });
    std::vector<std::string> args{"--print"};
    args.insert(args.end(), first.begin(), first.end());
    runs[0] = print(args);
    // The join must come before the first check. Until then runs[1] may still be written to, and a
    // failing ASSERT would return from the test and destroy a running std::thread, which ends the
    // whole test program.
    other.join();

    std::set<std::string> printed;
    for (const auto& r : runs) {
        EXPECT_EQ(r.result.exit_status, 0) << r.err;
        ASSERT_EQ(r.links.size(), 8u) << r.out << r.err;
        printed.insert(r.links.begin(), r.links.end());
    }
    EXPECT_EQ(printed.size(), 16u) << "two processes, one second, sixteen names";
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(read_file(file_link_path(runs[0].links[i])), content_of("a", i));
        EXPECT_EQ(read_file(file_link_path(runs[1].links[i])), content_of("b", i));
    }
    const auto entries = history();
    EXPECT_EQ(entries.size(), printed.size());
    for (const auto& r : runs) {
        // Newest first: each run's last link on top of its others.
        std::vector<std::string> recorded;
        // The entries of the two runs may be mixed in the history in whatever way they finished.
        // Picking out the links of one run leaves its own order, which must be the reverse of what
        // it printed.
        for (const auto& e : entries) {
            const std::string url = e["url"].get<std::string>();
            if (std::find(r.links.begin(), r.links.end(), url) != r.links.end()) {
                recorded.push_back(url);
            }
        }
        EXPECT_EQ(recorded, std::vector<std::string>(r.links.rbegin(), r.links.rend()));
    }
}

namespace {

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

// Standard output that takes no more links: the run says so once, fails, ends its uploads
// cleanly and keeps every one of them in the history, and starts no new one.
TEST_F(PrintRun, LinksThatCannotBeWrittenFailTheRunButLoseNoUpload) {
    configure(local_settings());
    const auto files = sources(6);
    const std::string fifo = (scratch / "no-reader").string();
    struct Case {
        const char* what;
        std::string streams;
        const char* reason;
    };
    // Opening a pipe for writing waits until it has a reader, so the shell first opens it for both
    // on descriptor 3, then opens the writing end and closes 3 again. What is left is a pipe
    // without a reader, where a write fails. A write to /dev/full always fails for lack of space.
    const Case cases[] = {
        // The only reader of the pipe closes before the first link.
        {"a pipe nobody reads",
         "mkfifo '" + fifo + "' && exec 3<>'" + fifo + "' >'" + fifo + "' 3<&-;", "Broken pipe"},
        {"a full disk", "exec >/dev/full;", "No space left on device"},
    };
    std::size_t recorded_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--print"};
        args.insert(args.end(), files.begin(), files.end());
        const Outcome r = print(args, c.streams);
        // A write to a pipe without a reader raises SIGPIPE, which by default kills the process.
        // The program has to outlive it to report the error and finish its uploads.
        ASSERT_TRUE(r.result.exited) << "ended by a signal";
        EXPECT_EQ(r.result.exit_status, 1) << r.err;
        EXPECT_EQ(count_of(r.err, "morvak: cannot write the links: "), 1u) << r.err;
        EXPECT_NE(r.err.find(std::string("cannot write the links: ") + c.reason), std::string::npos)
            << r.err;

        // Each file was either uploaded and recorded, or never started.
        const auto entries = history();
        ASSERT_GE(entries.size(), recorded_before + 1) << "the first upload was done" << r.err;
        std::multiset<std::string> recorded;
        // Both cases share one home and the history is newest first, so the entries of this run
        // are the first ones. If 2 were there before and 5 are there now, entries 0 to 2 are new.
        for (size_t i = 0; i < entries.size() - recorded_before; ++i) {
            recorded.insert(entries[i]["filename"].get<std::string>());
            // Dropping the 5 characters of "note " leaves "3.txt", and std::stoi stops at the dot,
            // which gives the number to rebuild the content from.
            EXPECT_EQ(
                read_file(file_link_path(entries[i]["url"].get<std::string>())),
                content_of("f", std::stoi(entries[i]["filename"].get<std::string>().substr(5))));
        }
        for (size_t i = 0; i < files.size(); ++i) {
            const bool uploaded = recorded.count("note " + std::to_string(i) + ".txt") == 1;
            const bool cancelled =
                r.err.find("morvak: " + files[i] + ": Cancelled\n") != std::string::npos;
            // Two bools that differ mean that exactly one is true: a file both recorded and
            // reported as cancelled fails here, and so does one that is neither.
            EXPECT_NE(uploaded, cancelled) << files[i] << "\n" << r.err;
        }
        recorded_before = entries.size();
        for (const auto& name : names_in(home.path() / "Uploads")) {
            EXPECT_NE(name[0], '.') << "a partial upload stayed: " << name;
        }
        // As many files in the folder as entries in the history: no upload was stored without
        // being recorded.
        EXPECT_EQ(names_in(home.path() / "Uploads").size(), recorded_before);
    }
}

// `morvak --print … | head -1`: the reader goes after the first link while the second upload
// still runs; that one ends, is recorded, and the run fails for its link.
TEST_F(PrintRun, ReaderThatLeavesAfterTheFirstLinkLosesNoUpload) {
    if (!have_sshd()) {
        GTEST_SKIP() << "needs the sshd test service (MORVAK_SSHD_*)";
    }
    // Four seconds at the least for the second file, against a moment for the first.
    SlowRelay relay(std::stoi(env_or_empty("MORVAK_SSHD_PORT")), 2'000'000);
    Json settings = local_settings();
    settings.update(server_sections());
    settings["backend"] = "sftp";
    settings["sftp"]["port"] = relay.port();
    configure(settings);
    // Made beforehand, writable by the server's account: two uploads would race to create it.
    fsys::create_directories(sftp_dir);
    fsys::permissions(sftp_dir, fsys::perms::all);
    write_file(scratch / "small.txt", "small");
    write_file(scratch / "large.bin", std::string(8 << 20, 'L'));

    const auto status_file = scratch / "status";
    // The program runs inside a group because the status of a pipeline is that of `head`; the
    // group writes the program's own status to a file. The closing `exit;` keeps the shell from
    // reaching the exec that print() appends, which would run the program a second time.
    const Outcome r =
        print({"--print", (scratch / "small.txt").string(), (scratch / "large.bin").string()},
              "{ \"$@\"; echo $? >'" + status_file.string() + "'; } | head -n 1; exit;");
    EXPECT_EQ(r.links.size(), 1u) << r.out;
    EXPECT_EQ(read_file(status_file), "1\n") << r.err;
    EXPECT_EQ(count_of(r.err, "morvak: cannot write the links: Broken pipe"), 1u) << r.err;
    const auto entries = history();
    ASSERT_EQ(entries.size(), 2u) << r.err;
    // The large file ended last and so stands on top, although its link could not be printed. The
    // entry below it must carry the one link that `head` let through.
    EXPECT_EQ(entries[0]["filename"], "large.bin");
    EXPECT_EQ(entries[1]["url"], r.links.at(0));
    std::vector<std::string> on_server = names_in(sftp_dir);
    std::sort(on_server.begin(), on_server.end());
    ASSERT_EQ(on_server.size(), 2u);
    for (const auto& name : on_server) {
        EXPECT_NE(name[0], '.') << "a partial upload stayed: " << name;
    }
}

// A connection lost in the middle of the upload is waited out: the link comes, and standard error
// says once for each wait that the upload is retrying.
TEST_F(PrintRun, LostConnectionIsWaitedOutAndSaidOnceAWait) {
    if (!have_s3()) {
        GTEST_SKIP() << "needs the S3 test service (S3RVER_*)";
    }
    const std::string endpoint = env_or_empty("S3RVER_ENDPOINT");
    // The relay breaks off after 3 << 20 bytes, half of the 6 << 20 byte file written below, so
    // the loss falls in the middle of the upload.
    SlowRelay relay(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)), 0, Outage{3 << 20, 3});
    Json settings = local_settings("original");
    settings.update(server_sections());
    settings["backend"] = "s3";
    settings["s3"]["endpoint_url"] = "http://127.0.0.1:" + std::to_string(relay.port());
    configure(settings);
    const std::string file = (scratch / "outage.bin").string();
    write_file(file, std::string(6 << 20, 'o'));

    const Outcome r = print({"--print", file}, {}, "120");
    EXPECT_EQ(r.result.exit_status, 0) << r.err;
    ASSERT_EQ(r.links.size(), 1u) << r.out;
    EXPECT_EQ(r.links[0], "http://127.0.0.1:" + std::to_string(relay.port()) + "/" +
                              env_or_empty("S3RVER_BUCKET") + "/" + s3_prefix + "outage.bin");
    // Shows that the outage really took place and was over before the link came; without it, an
    // upload that went through undisturbed could pass for one that recovered.
    EXPECT_EQ(relay.stats().outages_ended, 1);
    const auto said = lines_of(r.err);
    ASSERT_FALSE(said.empty()) << "nothing said of the wait";
    // The number of seconds between this prefix and the closing " s" is left open, as is the
    // number of waits. No other kind of line may appear.
    const std::string prefix = "morvak: " + file + ": Connection lost - retrying in ";
    for (const std::string& line : said) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), " s") << line;
    }
}

// A link that the store will not show to others is still an upload: printed, recorded and
// exit 0, with the reason on standard error for every such file, also those after the first
// refusal (more files than run at once). A bucket that anyone may read gets no such line.
TEST_F(PrintRun, LinkThatWillNotOpenIsPrintedAndSaidSo) {
    if (env_or_empty("CEPH_ENDPOINT").empty()) {
        GTEST_SKIP() << "needs the gateway test service (CEPH_*)";
    }
    // This test does not use server_sections(), so it sets the prefix itself, in the same form.
    // `sftp_dir` stays empty and the teardown has nothing to remove.
    s3_prefix = "print-" + crypto_tag() + "/";
    Json settings = local_settings("original");
    settings["backend"] = "s3";
    settings["s3"] = {{"bucket", env_or_empty("CEPH_BUCKET")},
                      {"region", env_or_empty("CEPH_REGION")},
                      {"access_key", env_or_empty("CEPH_ACCESS_KEY")},
                      {"secret_key", env_or_empty("CEPH_SECRET_KEY")},
                      {"endpoint_url", env_or_empty("CEPH_ENDPOINT")},
                      {"prefix", s3_prefix}};
    std::vector<std::string> files;
    for (int i = 1; i <= 7; ++i) {
        files.push_back((scratch / ("private note " + std::to_string(i) + ".txt")).string());
        write_file(files.back(), "for my eyes " + std::to_string(i));
    }
    const struct {
        const char* bucket_var;
        bool warned;
    } cases[] = {{"CEPH_BUCKET", true}, {"CEPH_PUBLIC_BUCKET", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket_var);
        settings["s3"]["bucket"] = env_or_empty(c.bucket_var);
        configure(settings);
        std::vector<std::string> args = {"--print"};
        args.insert(args.end(), files.begin(), files.end());
        const Outcome r = print(args);
        EXPECT_EQ(r.result.exit_status, 0) << r.err;
        ASSERT_EQ(r.links.size(), files.size()) << r.out;
        // Builds the complete standard error text, one line per file in argument order. For the
        // public bucket it stays empty, so there the comparison demands silence.
        std::string said;
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(r.links[i], env_or_empty("CEPH_ENDPOINT") + "/" + env_or_empty(c.bucket_var) +
                                      "/" + s3_prefix + "private_note_" + std::to_string(i + 1) +
                                      ".txt");
            if (c.warned) {
                said += "morvak: " + files[i] +
                        ": Uploaded, but the link is not public: recipients will see Access "
                        "Denied\n";
            }
        }
        EXPECT_EQ(r.err, said);
    }
    EXPECT_EQ(history().size(), 2 * files.size());
}

// A name may hold any byte but "/" and NUL: on standard error it stays inside its own line, in
// the file name and in the message that quotes it; the history keeps it as it is.
TEST_F(PrintRun, ControlCharactersInNamesCannotForgeALine) {
    // An upload folder with control characters in its name, so that a backend's message quotes
    // them too.
    const fsys::path uploads = home.path() / "Up\rloads\tx\u0085";
    // The same path as it must appear in messages. The doubled backslashes are C++ spelling: the
    // text holds a backslash and a letter. U+0085 is a control character that takes two bytes in
    // UTF-8 and is shown as one escape.
    const std::string uploads_shown = home.path().string() + "/Up\\rloads\\tx\\u0085";
    Json settings = local_settings("original");
    settings["local"]["upload_dir"] = uploads.string();
    configure(settings);
    const fsys::path dir = scratch / "odd";
    fsys::create_directories(dir);
    // Printed as it is, this name would put a second line on the terminal that looks like a
    // message of the program. This file is uploaded, so the name is tested in the link and in the
    // history.
    const std::string forged = "a\nmorvak: b: forged";
    write_file(dir / forged, "uploaded");
    // The missing file carries its name into an error message. Besides the newline it holds the
    // escape sequence that erases a line on a terminal.
    const std::string gone = (dir / "gone\nmorvak: c: forged\x1b[2K").string();
    // Already in the upload folder under its own name: the backend refuses it.
    fsys::create_directories(uploads);
    write_file(uploads / "same.txt", "kept");

    const Outcome r =
        print({"--print", (dir / forged).string(), gone, (uploads / "same.txt").string()});
    ASSERT_TRUE(r.result.exited);
    EXPECT_EQ(r.result.exit_status, 1);
    ASSERT_EQ(r.links.size(), 1u) << r.out;
    EXPECT_EQ(read_file(file_link_path(r.links[0])), "uploaded");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "morvak: " + dir.string() +
                            "/gone\\nmorvak: c: forged\\x1b[2K: No such file or directory");
    const std::string shown = uploads_shown + "/same.txt";
    EXPECT_EQ(lines[1].rfind("morvak: " + shown + ": ", 0), 0u) << lines[1];
    // "morvak: " has 8 characters, so position 9 plus the length of the name lies just behind the
    // colon after it. The search starts there and can only find the name quoted within the
    // message.
    EXPECT_NE(lines[1].find("'" + shown + "'", 9 + shown.size()), std::string::npos)
        << "the message quotes the name escaped too: " << lines[1];
    // Source and target are the same file here, so the refusal has to come before the target is
    // opened for writing, or the content would be lost.
    EXPECT_EQ(read_file(uploads / "same.txt"), "kept");
    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["filename"], forged) << "the history keeps the name as it is";
}
