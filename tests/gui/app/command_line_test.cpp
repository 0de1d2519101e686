#include "app/morvak_app.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <regex>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

struct Launch {
    process::Result result;
    std::string out;
    std::string err;
};

// The real program as started from a terminal without a desktop session: no display, no
// session bus, a HOME of its own and no XDG_CONFIG_HOME.
class CommandLine : public ::testing::Test {
protected:
    Launch launch(const std::vector<std::string>& args) {
        // A bus that is not there: the launch can reach no running instance of another test.
        const auto env = environment_for_child(
            {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"},
            {"HOME=" + home.path().string(),
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "no-bus").string()});

        const auto err_file = scratch / "stderr";
        std::vector<std::string> argv = {"sh", "-c", "exec 2>\"$0\"; exec \"$@\"",
                                         err_file.string(), MORVAK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        process::Options opt;
        opt.env = env;
        opt.capture_output = true;
        opt.timeout = 20s;
        Launch l;
        l.result = process::run(argv, opt);
        l.out = l.result.output;
        l.err = read_file(err_file);
        return l;
    }

    std::vector<std::string> home_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
            names.push_back(e.path().string());
        }
        return names;
    }

    TempDir home;
    TempDir scratch;
};

} // namespace

TEST_F(CommandLine, HelpAndVersionNeedNoDisplayAndCreateNothing) {
    const std::string version_line = std::string("morvak ") + MorvakApp::VERSION + "\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown; // each on standard output
    };
    const Case cases[] = {
        {{"--help"},
         {"morvak [OPTION\u2026] [FILE\u2026]", "Upload files to your storage and copy their",
          "--screenshot", "--edit", "--choose", "--version"}},
        {{"-h"}, {"morvak [OPTION\u2026] [FILE\u2026]"}},
        {{"--version"}, {version_line}},
        {{"-V"}, {version_line}},
        {{"--version", "some-file.txt"}, {version_line}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Launch l = launch(c.args);
        EXPECT_TRUE(l.result.exited);
        EXPECT_EQ(l.result.exit_status, 0) << l.err;
        for (const auto& text : c.shown) {
            EXPECT_NE(l.out.find(text), std::string::npos) << l.out;
        }
        EXPECT_EQ(l.err, "");
        EXPECT_EQ(home_entries(), std::vector<std::string>{}) << "not even ~/.config/morvak";
    }
    EXPECT_TRUE(std::regex_match(version_line, std::regex("morvak [0-9]+\\.[0-9]+\\.[0-9]+\n")));
}

TEST_F(CommandLine, UnknownOptionFailsWithoutCreatingAnything) {
    const Launch l = launch({"--no-such-option"});
    EXPECT_TRUE(l.result.exited);
    EXPECT_NE(l.result.exit_status, 0);
    EXPECT_NE(l.err.find("--no-such-option"), std::string::npos) << l.err;
    EXPECT_EQ(home_entries(), std::vector<std::string>{});
}

TEST_F(CommandLine, LaunchSaysWhichFilesItSkips) {
    write_file(scratch / "a.txt", "alpha");
    std::filesystem::create_directory(scratch / "folder");
    const std::string missing = (scratch / "missing.txt").string();
    const std::string folder = (scratch / "folder").string();
    const std::string dashed = (scratch / "-gone").string();
    const Launch l =
        launch({(scratch / "a.txt").string(), missing, folder, "/dev/null", "--", dashed});
    EXPECT_NE(l.err.find("morvak: skipping " + missing + ": no such file\n"), std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("morvak: skipping " + folder + ": not a regular file\n"),
              std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("morvak: skipping /dev/null: not a regular file\n"), std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("morvak: skipping " + dashed + ": no such file\n"), std::string::npos)
        << l.err;
    EXPECT_EQ(l.err.find("a.txt"), std::string::npos) << "a regular file is not skipped";
}
