// The real program maps no TLS, SSH or HTTP library until it first talks to a server, and then
// uploads through the network module it opens (build/morvak-net.so beside build/morvak); and no
// GTK until it needs a window, which is in a module of its own (build/morvak-ui.so).
#include "platform/json_file.h"
#include "platform/process.h"
#include "support/gui_support.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

namespace fsys = std::filesystem;

// What a start must not map, by the start of the file name.
const char* const NETWORK_LIBRARIES[] = {"libcurl",   "libssh",     "libssl",
                                         "libcrypto", "libgnutls",  "libkrb5",
                                         "libgssapi", "libp11-kit", "morvak-net"};

// The network libraries among the files mapped by process `pid`.
std::vector<std::string> network_mappings(int pid) {
    std::vector<std::string> found;
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.rfind('/');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(slash + 1);
        for (const char* lib : NETWORK_LIBRARIES) {
            if (name.rfind(lib, 0) == 0 &&
                std::find(found.begin(), found.end(), name) == found.end()) {
                found.push_back(name);
            }
        }
    }
    return found;
}

bool maps_file(int pid, const std::string& prefix) {
    for (const auto& name : network_mappings(pid)) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A folder where an installed copy of `module` would be found by a binary that has none beside it.
std::optional<fsys::path> installed_module_dir(const std::string& module) {
    std::vector<fsys::path> dirs = {"/usr/lib/morvak", "/usr/local/lib/morvak"};
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator("/usr/lib", ec)) {
        dirs.push_back(entry.path() / "morvak");
    }
    for (const auto& dir : dirs) {
        if (fsys::exists(dir / module, ec)) {
            return dir;
        }
    }
    return std::nullopt;
}

class LeanStart : public ::testing::Test {
protected:
    void TearDown() override {
        if (app) {
            app->stop(3s);
        }
        std::error_code ec;
        if (!sftp_dir.empty()) {
            fsys::remove_all(sftp_dir, ec);
        }
    }

    void configure(const Json& settings) { write_settings(home.path(), settings); }

    std::vector<std::string> env() const {
        return environment_for_child({"HOME", "XDG_CONFIG_HOME"}, {"HOME=" + home.path().string()});
    }

    std::vector<Json> history() const {
        const auto parsed = jsonfile::read(home.path() / ".config" / "morvak" / "history.json");
        if (!parsed || !parsed->is_array()) {
            return {};
        }
        return {parsed->begin(), parsed->end()};
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return wait_until(done, limit);
    }

    TempDir home;
    TempDir files;
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    ScopedEnv wl_fails{"MORVAK_FAKE_WL_COPY_EXIT", "1"};
    fsys::path sftp_dir;
    std::optional<process::Child> app;
};

} // namespace

// Shown, idle, then uploading to the local folder: none of it maps a network library.
TEST_F(LeanStart, LocalFolderNeverMapsANetworkLibrary) {
    MORVAK_REQUIRE_DISPLAY();
    if (!process::find_program("xdotool")) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    configure(Json{{"backend", "local"},
                   {"local", {{"upload_dir", (home.path() / "Uploads").string()}}},
                   {"general", {{"start_minimized", false}, {"notification", false}}}});
    app = process::Child::start({MORVAK_BINARY}, true, env());
    ASSERT_TRUE(wait_for(morvak_window_mapped)) << "no window";
    // The listing refresh and the tray run after the map; give them time to finish.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(network_mappings(app->pid()), std::vector<std::string>{});

    write_file(files / "a.txt", "alpha");
    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    opt.quiet = true;
    ASSERT_TRUE(process::run({MORVAK_BINARY, (files / "a.txt").string()}, opt).ok());
    ASSERT_TRUE(wait_for([&] { return history().size() == 1; }));
    EXPECT_EQ(history()[0]["backend"], "local");
    EXPECT_EQ(network_mappings(app->pid()), std::vector<std::string>{});
    EXPECT_TRUE(app->running());
}

// The first upload to a server opens the module, maps libssh with it, and lands on the server.
TEST_F(LeanStart, FirstSftpUploadLoadsTheNetworkModule) {
    MORVAK_REQUIRE_DISPLAY();
    if (env_or_empty("MORVAK_SSHD_PORT").empty()) {
        GTEST_SKIP() << "needs the sshd test service (MORVAK_SSHD_*)";
    }
    sftp_dir =
        fsys::path(env_or_empty("MORVAK_SSHD_ROOT")) / ("lean-" + std::to_string(::getpid()));
    configure(Json{{"backend", "sftp"},
                   {"sftp", sshd_sftp_section(sftp_dir.string())},
                   {"general", {{"filename_mode", "original"}, {"notification", false}}}});
    write_file(files / "b.txt", "bravo over ssh");
    app = process::Child::start({MORVAK_BINARY, (files / "b.txt").string()}, true, env());
    ASSERT_TRUE(wait_for([&] { return history().size() == 1; }, 60s)) << "no upload recorded";
    EXPECT_EQ(history()[0]["backend"], "sftp");
    EXPECT_EQ(read_file(sftp_dir / "b.txt"), "bravo over ssh");
    EXPECT_TRUE(maps_file(app->pid(), "morvak-net.so"));
    EXPECT_TRUE(maps_file(app->pid(), "libssh"));
    EXPECT_TRUE(app->running());
}

// Without its module the program still starts and runs; an upload to a server fails with a
// message that names the cause, as any failed upload does.
TEST_F(LeanStart, MissingModuleIsTheUploadsError) {
    TempDir bin;
    fsys::copy_file(MORVAK_BINARY, bin / "morvak");
    if (const auto dir = installed_module_dir("morvak-net.so")) {
        GTEST_SKIP() << "an installed module at " << *dir << " would be found";
    }
    configure(Json{{"backend", "sftp"},
                   {"sftp", {{"host", "127.0.0.1"}, {"port", 9}, {"username", "nobody"}}},
                   {"general", {{"notification", false}}}});
    write_file(files / "c.txt", "charlie");
    const auto err_file = files / "stderr";
    process::Options opt;
    opt.env = env();
    opt.timeout = 60s;
    opt.capture_output = true;
    const auto r = process::run({"sh", "-c", "exec 2>\"$0\"; exec \"$@\"", err_file.string(),
                                 (bin / "morvak").string(), "--print", (files / "c.txt").string()},
                                opt);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "");
    const std::string err = read_file(err_file);
    EXPECT_EQ(err.rfind("morvak: " + (files / "c.txt").string() +
                            ": The network module could not be loaded: ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("morvak-net.so"), std::string::npos) << err;
    EXPECT_TRUE(history().empty());
}

// The binary itself links no GTK, no X11 and no Wayland client: a run that needs no window
// (--print, --help, --version) maps none of them, and does not need the window module at all.
TEST_F(LeanStart, CommandLineWithoutAWindowNeedsNoGtk) {
    process::Options listing;
    listing.env = environment_for_child({}, {"LD_TRACE_LOADED_OBJECTS=1"});
    listing.timeout = 30s;
    listing.capture_output = true;
    const auto linked = process::run({MORVAK_BINARY}, listing);
    ASSERT_TRUE(linked.ok());
    ASSERT_NE(linked.output.find("libc.so"), std::string::npos) << linked.output;
    for (const char* lib : {"libgtk", "libgdk", "libgtkmm", "libX11", "libwayland", "libcairo",
                            "libpango", "libcurl", "libssh"}) {
        EXPECT_EQ(linked.output.find(lib), std::string::npos) << lib << " in\n" << linked.output;
    }

    TempDir bin;
    fsys::copy_file(MORVAK_BINARY, bin / "morvak");
    if (const auto dir = installed_module_dir("morvak-ui.so")) {
        GTEST_SKIP() << "an installed module at " << *dir << " would be found";
    }
    configure(Json{{"backend", "local"},
                   {"local", {{"upload_dir", (home.path() / "Uploads").string()}}},
                   {"general", {{"filename_mode", "original"}}}});
    write_file(files / "d.txt", "delta");
    process::Options opt;
    opt.env = env();
    opt.timeout = 60s;
    opt.capture_output = true;
    const auto printed =
        process::run({(bin / "morvak").string(), "--print", (files / "d.txt").string()}, opt);
    ASSERT_TRUE(printed.ok()) << printed.output;
    EXPECT_NE(printed.output.find("d.txt"), std::string::npos) << printed.output;
    EXPECT_EQ(read_file(home.path() / "Uploads" / "d.txt"), "delta");
    ASSERT_EQ(history().size(), 1u);
    const auto version = process::run({(bin / "morvak").string(), "--version"}, opt);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version.output.rfind("morvak ", 0), 0u) << version.output;
}

// A binary whose window module is missing says so, in its own words, wherever the module is
// needed: the window, and reading the clipboard for --print.
TEST_F(LeanStart, MissingWindowModuleIsSaid) {
    TempDir bin;
    fsys::copy_file(MORVAK_BINARY, bin / "morvak");
    if (const auto dir = installed_module_dir("morvak-ui.so")) {
        GTEST_SKIP() << "an installed module at " << *dir << " would be found";
    }
    configure(Json{{"backend", "local"},
                   {"local", {{"upload_dir", (home.path() / "Uploads").string()}}}});
    const std::vector<std::vector<std::string>> command_lines = {{}, {"--print", "--clipboard"}};
    for (const auto& args : command_lines) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0] + " " + args[1]);
        const auto err_file = files / "stderr";
        std::vector<std::string> argv = {"sh", "-c", "exec 2>\"$0\"; exec \"$@\"",
                                         err_file.string(), (bin / "morvak").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        process::Options opt;
        opt.env = env();
        opt.timeout = 60s;
        opt.capture_output = true;
        const auto r = process::run(argv, opt);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, "");
        const std::string err = read_file(err_file);
        EXPECT_EQ(err.rfind("morvak: The window module could not be loaded: ", 0), 0u) << err;
        EXPECT_NE(err.find("morvak-ui.so"), std::string::npos) << err;
    }
    EXPECT_TRUE(history().empty());
}
