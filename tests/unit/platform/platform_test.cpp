#include "platform/fs.h"
#include "platform/json_file.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

TEST(Process, FindsProgramsOnPath) {
    EXPECT_TRUE(process::find_program("sh"));
    EXPECT_FALSE(process::find_program("morvak-no-such-program"));
    EXPECT_EQ(process::find_program("/bin/sh"), "/bin/sh");
    TempDir dir;
    write_file(dir / "notexec", "#!/bin/sh\n");
    ScopedEnv path("PATH", dir.path().string());
    EXPECT_FALSE(process::find_program("notexec"));
}

TEST(Process, PassesInputBytesAndReportsExitStatus) {
    process::Options opt;
    opt.input = std::string("caf\u00e9\nline\0two", 15);
    opt.capture_output = true;
    auto r = process::run({"cat"}, opt);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, *opt.input);

    auto fail = process::run({"sh", "-c", "exit 3"});
    EXPECT_TRUE(fail.started);
    EXPECT_EQ(fail.exit_status, 3);
    EXPECT_FALSE(fail.ok());

    auto missing = process::run({"morvak-no-such-program"});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
}

TEST(Process, LargeInputToAProgramThatNeverReadsEndsAtTheTimeout) {
    process::Options opt;
    opt.input = std::string(1 << 20, 'x');
    opt.timeout = 300ms;
    auto r = process::run({"sleep", "30"}, opt);
    EXPECT_TRUE(r.timed_out);
}

TEST(Process, TimeoutKillsOrLeavesTheProcess) {
    TempDir dir;
    const auto marker = dir / "pid";
    process::Options opt;
    opt.timeout = 200ms;
    const std::string script = "echo $$ > '" + marker.string() + "'; exec sleep 30";

    auto killed = process::run({"sh", "-c", script}, opt);
    EXPECT_TRUE(killed.timed_out);
    const int kpid = std::stoi(read_file(marker));
    EXPECT_NE(::kill(kpid, 0), 0) << "a killed process is gone (and reaped)";

    opt.on_timeout = process::OnTimeout::Leave;
    auto left = process::run({"sh", "-c", script}, opt);
    EXPECT_TRUE(left.timed_out);
    const int lpid = std::stoi(read_file(marker));
    EXPECT_EQ(::kill(lpid, 0), 0) << "a left process keeps running";
    ::kill(lpid, SIGKILL);
}

TEST(Process, ChildStopsWithTermThenKill) {
    auto polite = process::Child::start({"sleep", "30"});
    EXPECT_TRUE(polite.running());
    polite.stop(2s);
    EXPECT_FALSE(polite.running());

    auto stubborn = process::Child::start({"sh", "-c", "trap '' TERM; sleep 30 & wait; sleep 30"});
    const auto t0 = std::chrono::steady_clock::now();
    stubborn.stop(200ms);
    EXPECT_FALSE(stubborn.running());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_THROW(process::Child::start({"morvak-no-such-program"}), std::exception);
}

// A run that another thread stops, as a quit ends a picker: its whole process group ends, on
// SIGTERM or, where that is ignored, on SIGKILL after the grace; a run after the stop never
// starts.
TEST(Process, StopperEndsTheProcessGroupOfARun) {
    for (const std::string trap : {"", "trap '' TERM; "}) {
        SCOPED_TRACE(trap.empty() ? "ends on SIGTERM" : "ignores SIGTERM");
        TempDir dir;
        const auto pids = dir / "pids";
        auto stopper = std::make_shared<process::Stopper>();
        process::Options opt;
        opt.timeout = 30s;
        // The child holds the output too: the run ends only once it has gone.
        opt.capture_output = true;
        opt.stopper = stopper;
        const std::string script = trap + "sleep 600 & echo $$ $! > '" + pids.string() +
                                   ".new' && mv '" + pids.string() + ".new' '" + pids.string() +
                                   "'; wait";
        process::Result result;
        std::thread run([&] { result = process::run({"sh", "-c", script}, opt); });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(pids) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(std::filesystem::exists(pids)) << "the script did not start";
        int shell = 0, child = 0;
        std::istringstream(read_file(pids)) >> shell >> child;
        EXPECT_FALSE(stopper->stopped());
        stopper->stop(200ms);
        EXPECT_TRUE(stopper->stopped());
        run.join();
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.stopped);
        EXPECT_FALSE(result.timed_out) << "the child kept the run waiting";
        EXPECT_FALSE(result.ok());
        for (const int pid : {shell, child}) {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (process_alive(pid) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_FALSE(process_alive(pid)) << pid << " outlived the stop";
            if (process_alive(pid)) {
                ::kill(pid, SIGKILL);
            }
        }
        const auto later = process::run({"touch", (dir / "later").string()}, opt);
        EXPECT_FALSE(later.started);
        EXPECT_TRUE(later.stopped);
        EXPECT_FALSE(std::filesystem::exists(dir / "later"));
    }
}

// A recorder's end is seen on a descriptor, without reaping it, and what it said on standard
// error comes through a pipe of its own, also when it is otherwise quiet.
TEST(Process, ChildEndIsSeenOnADescriptorAndItsErrorsComeThroughAPipe) {
    auto child = process::Child::start({"sh", "-c", "echo starting; echo 'no display' >&2; exit 3"},
                                       true, std::nullopt, -1, SIGTERM, true);
    ASSERT_GE(child.error_fd(), 0);
    const int ended = child.exit_fd();
    ASSERT_GE(ended, 0) << "no process descriptors on this kernel";
    pollfd p{ended, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(child.error_fd(), buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(said, "no display\n") << "only standard error, and all of it";
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.stop(1s), 3) << "the exit status is still there to read";

    auto plain = process::Child::start({"true"}, true);
    EXPECT_EQ(plain.error_fd(), -1);
    plain.stop(2s);
}

TEST(Fs, AtomicWriteKeepsModesAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto f = dir / "f.json";
    fs::write_file_atomic(f, "one", 0600);
    EXPECT_EQ(file_mode(f), 0600u);
    std::filesystem::permissions(f, std::filesystem::perms(0644));
    fs::write_file_atomic(f, "two", 0666);
    EXPECT_EQ(file_mode(f), 0644u) << "an existing file keeps its bits";
    fs::write_file_atomic(f, "three", 0600);
    EXPECT_EQ(file_mode(f), 0600u);
    EXPECT_EQ(read_file(f), "three");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(Fs, HomeExpansion) {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(fs::expand_home("~"), "/home/someone");
    EXPECT_EQ(fs::expand_home("~/Dropbox"), "/home/someone/Dropbox");
    EXPECT_EQ(fs::expand_home("~root/x"), "/root/x");
    EXPECT_EQ(fs::expand_home("~nosuchuser-morvak/x"), "~nosuchuser-morvak/x");
    EXPECT_EQ(fs::expand_home("/a/~/b"), "/a/~/b");
}

TEST(Fs, PrivateTempDirIsOwnerOnly) {
    // The process's own folder: GLib reads TMPDIR once per process, so pointing it at a
    // folder that a test then removes would leave every later caller without one.
    const auto dir = fs::private_temp_dir();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(JsonFile, ReadRejectsWhatIsNotUtf8Json) {
    TempDir dir;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{\"a\": \"\u00e9\"}", true},
        {"{\"a\": \"\xe9\"}", false},
        {"[1, 2", false},
        {"", false},
        {"  [] ", true},
    };
    for (const auto& [text, ok] : cases) {
        write_file(dir / "x.json", text);
        EXPECT_EQ(jsonfile::read(dir / "x.json").has_value(), ok) << text;
    }
    EXPECT_FALSE(jsonfile::read(dir / "missing.json"));
    EXPECT_EQ(jsonfile::dump(Json::object()), "{}");
}

TEST(JsonFile, ReadAcceptsUpToTheBoundsAndNoFurther) {
    TempDir dir;
    const auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') +
               std::string(static_cast<size_t>(depth), ']');
    };
    // A quoted string padded to the given total size.
    const auto sized = [](size_t size) {
        return "\"" + std::string(size - 2, 'a') + "\"";
    };
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"64 deep", nested(jsonfile::MAX_DEPTH), true},
        {"65 deep", nested(jsonfile::MAX_DEPTH + 1), false},
        {"65 deep in an object", "{\"a\": " + nested(jsonfile::MAX_DEPTH) + "}", false},
        {"exactly the cap", sized(jsonfile::MAX_FILE_SIZE), true},
        {"one byte over the cap", sized(jsonfile::MAX_FILE_SIZE + 1), false},
    };
    for (const auto& [name, text, ok] : cases) {
        write_file(dir / "x.json", text);
        EXPECT_EQ(jsonfile::read(dir / "x.json").has_value(), ok) << name;
    }
    std::filesystem::create_symlink(dir / "x.json", dir / "link.json");
    write_file(dir / "x.json", "[1]");
    EXPECT_EQ(jsonfile::read(dir / "link.json"), Json::array({1})) << "a link to a file is fine";
    EXPECT_EQ(jsonfile::dump(Json::array()), "[]");
}
