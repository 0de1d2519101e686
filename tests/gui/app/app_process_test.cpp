#include "platform/process.h"
#include "store/config.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

// The real program, started as a user would, with its own HOME and stand-in desktop tools.
class AppProcess : public ::testing::Test {
protected:
    void SetUp() override { MORVAK_REQUIRE_DISPLAY(); }
    void TearDown() override {
        if (first) {
            first->stop(3s);
        }
    }

    std::vector<std::string> env() const {
        return environment_for_child({"HOME", "XDG_CONFIG_HOME"}, {"HOME=" + home.path().string()});
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
        return wait_until(done, limit);
    }

    TempDir home;
    TempDir files;
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    ScopedEnv wl_fails{"MORVAK_FAKE_WL_COPY_EXIT", "1"};
    std::optional<process::Child> first;
};

} // namespace

TEST_F(AppProcess, SecondLaunchHandsFilesToTheRunningInstance) {
    first = process::Child::start({MORVAK_BINARY}, true, env());
    const auto config_file = home.path() / ".config" / "morvak" / "config.json";
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(config_file); }));
    const Json defaults = DEFAULTS(Paths::from_home(home.path()));
    ASSERT_TRUE(wait_for([&] { return read_file(config_file) == defaults.dump(2, ' ', true); }));
    EXPECT_EQ(file_mode(config_file), 0600u);
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Morvak"));

    write_file(files / "a.txt", "alpha");
    write_file(files / "My Photo (1).JPG", "jpeg bytes");
    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    const auto t0 = std::chrono::steady_clock::now();
    auto second = process::run({MORVAK_BINARY, (files / "a.txt").string(),
                                (files / "My Photo (1).JPG").string(),
                                (files / "missing.txt").string(), files.path().string()},
                               opt);
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(first->running()) << "the first instance goes on";

    const auto history_file = home.path() / ".config" / "morvak" / "history.json";
    ASSERT_TRUE(wait_for([&] {
        auto h = jsonfile::read(history_file);
        return h && h->size() == 2;
    }));
    const Json history = *jsonfile::read(history_file);
    std::set<std::string> names;
    for (const auto& entry : history) {
        names.insert(entry["filename"].get<std::string>());
        const std::string url = entry["url"];
        // The default naming is eight hexadecimal digits plus the extension.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(url, m,
                                     std::regex("file://" + (home.path() / "Morvak").string() +
                                                "/([0-9a-f]{8}(\\.txt|\\.JPG))")))
            << url;
        EXPECT_EQ(read_file(home.path() / "Morvak" / m[1].str()),
                  read_file(files / entry["filename"].get<std::string>()));
        EXPECT_EQ(entry["backend"], "local");
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "My Photo (1).JPG"}));
    EXPECT_GE(history[0]["timestamp"].get<std::string>(),
              history[1]["timestamp"].get<std::string>());

    ASSERT_TRUE(wait_for([&] { return tools.calls("notify-send").size() == 2; }));
    std::set<std::vector<std::string>> notes;
    for (const auto& c : tools.calls("notify-send")) {
        notes.insert(c);
    }
    for (const auto& entry : history) {
        const std::vector<std::string> expected = {"-i", "document-send", "--", "Morvak",
                                                   "Uploaded " +
                                                       entry["filename"].get<std::string>() + "\n" +
                                                       entry["url"].get<std::string>()};
        EXPECT_EQ(notes.count(expected), 1u) << expected[4];
    }

    // The clipboard holds the link of the upload that completed last (newest in the history).
    process::Options read_back;
    read_back.capture_output = true;
    EXPECT_EQ(process::run({"xclip", "-o", "-selection", "clipboard"}, read_back).output,
              history[0]["url"].get<std::string>());
}

TEST_F(AppProcess, StartsHiddenAndALaterLaunchPresentsTheWindow) {
    if (!process::find_program("xdotool")) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    first = process::Child::start({MORVAK_BINARY}, true, env());
    ASSERT_TRUE(wait_for([&] {
        return std::filesystem::exists(home.path() / ".config" / "morvak" / "config.json");
    }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(morvak_window_mapped()) << "start_minimized is on by default";

    process::Options opt;
    opt.env = env();
    auto second = process::run({MORVAK_BINARY}, opt);
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_TRUE(wait_for([&] { return morvak_window_mapped(); }));
}

// The desktop entry's actions: a second launch with an option asks the running instance for it.
TEST_F(AppProcess, ScreenshotAndChooseOptionsReachTheRunningInstance) {
    if (!process::find_program("xdotool") || !process::find_program("scrot")) {
        GTEST_SKIP() << "xdotool or scrot is not installed";
    }
    first = process::Child::start({MORVAK_BINARY}, true, env());
    const auto history_file = home.path() / ".config" / "morvak" / "history.json";
    ASSERT_TRUE(wait_for([&] {
        return std::filesystem::exists(home.path() / ".config" / "morvak" / "config.json");
    }));

    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    auto shot = process::run({MORVAK_BINARY, "--screenshot"}, opt);
    EXPECT_EQ(shot.exit_status, 0);
    ASSERT_TRUE(wait_for([&] {
        auto h = jsonfile::read(history_file);
        return h && h->size() == 1;
    }));
    const std::string name = (*jsonfile::read(history_file))[0]["filename"];
    EXPECT_TRUE(std::regex_match(name, std::regex("screenshot_.*\\.png"))) << name;

    // With --edit the capture opens in the editor, which Escape closes without an upload.
    const auto editor_windows = [] {
        process::Options o;
        o.capture_output = true;
        o.quiet = true;
        return process::run({"xdotool", "search", "--onlyvisible", "--name", "^Edit Screenshot$"},
                            o)
            .output;
    };
    auto edit = process::run({MORVAK_BINARY, "--screenshot", "--edit"}, opt);
    EXPECT_EQ(edit.exit_status, 0);
    ASSERT_TRUE(wait_for([&] { return !editor_windows().empty(); })) << "no editor";
    EXPECT_EQ(jsonfile::read(history_file)->size(), 1u) << "uploaded before the editor said so";
    std::istringstream ids(editor_windows());
    std::string editor;
    while (ids >> editor) {
    }
    process::Options keys;
    keys.quiet = true;
    EXPECT_TRUE(process::run({"xdotool", "windowfocus", "--sync", editor}, keys).ok());
    EXPECT_TRUE(process::run({"xdotool", "key", "--clearmodifiers", "Escape"}, keys).ok());
    EXPECT_TRUE(wait_for([&] { return editor_windows().empty(); })) << "Escape left it open";
    EXPECT_EQ(jsonfile::read(history_file)->size(), 1u);

    auto choose = process::run({MORVAK_BINARY, "--choose"}, opt);
    EXPECT_EQ(choose.exit_status, 0);
    EXPECT_TRUE(wait_for([&] {
        process::Options o;
        o.capture_output = true;
        o.quiet = true;
        auto r = process::run(
            {"xdotool", "search", "--onlyvisible", "--name", "^Choose files to upload$"}, o);
        return r.ok() && !r.output.empty();
    })) << "the file chooser opens";
    EXPECT_TRUE(morvak_window_mapped()) << "with the window it belongs to";
    EXPECT_TRUE(first->running());
}

TEST_F(AppProcess, SettingsFolderFollowsXdgConfigHome) {
    TempDir config_home;
    auto e = env();
    e.push_back("XDG_CONFIG_HOME=" + config_home.path().string());
    first = process::Child::start({MORVAK_BINARY}, true, e);
    EXPECT_TRUE(wait_for(
        [&] { return std::filesystem::exists(config_home.path() / "morvak" / "config.json"); }));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Morvak"));
}

TEST_F(AppProcess, UnwritableHomeEndsWithAMessageAndStatusOne) {
    write_file(home.path() / ".config", "a file where the folder should be");
    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    auto r = process::run({MORVAK_BINARY}, opt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
}

TEST_F(AppProcess, FifoStoresDoNotHoldUpTheStartOrASecondLaunch) {
    const auto dir = home.path() / ".config" / "morvak";
    std::filesystem::create_directories(dir);
    for (const char* name : {"config.json", "passwords.json"}) {
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    }
    write_file(files / "a.txt", "alpha");
    first = process::Child::start({MORVAK_BINARY, (files / "a.txt").string()}, true, env());
    // The upload goes through with the default settings: the start was not held up.
    EXPECT_TRUE(wait_for([&] {
        auto h = jsonfile::read(dir / "history.json");
        return h && h->size() == 1;
    }));

    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    auto second = process::run({MORVAK_BINARY}, opt);
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_TRUE(first->running());
    for (const char* name : {"config.json", "passwords.json"}) {
        EXPECT_TRUE(std::filesystem::is_fifo(dir / name)) << name << " is left alone";
    }
}

TEST(AppFiles, IconSitsBesideTheBinary) {
    const auto icon = std::filesystem::path(MORVAK_BINARY).parent_path() / "icons" / "hicolor" /
                      "256x256" / "apps" / "io.github.morvak.morvak.png";
    ASSERT_TRUE(std::filesystem::exists(icon));
    EXPECT_EQ(read_file(icon).substr(1, 3), "PNG");
}

// The window's uploads and a `morvak --print` run finishing at the same time: the history keeps
// the entries of both processes.
TEST_F(AppProcess, WindowAndPrintRunAddingAtOnceKeepEveryHistoryEntry) {
    first = process::Child::start({MORVAK_BINARY}, true, env());
    const auto config_file = home.path() / ".config" / "morvak" / "config.json";
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(config_file); }));
    std::vector<std::string> to_window{MORVAK_BINARY};
    std::vector<std::string> to_print{MORVAK_BINARY, "--print"};
    for (int i = 0; i < 6; ++i) {
        const auto w = files / ("window" + std::to_string(i) + ".txt");
        const auto p = files / ("print" + std::to_string(i) + ".txt");
        write_file(w, "window " + std::to_string(i));
        write_file(p, "print " + std::to_string(i));
        to_window.push_back(w.string());
        to_print.push_back(p.string());
    }
    process::Options opt;
    opt.env = env();
    opt.timeout = 60s;
    opt.capture_output = true;
    std::thread hand_over([&] { EXPECT_TRUE(process::run(to_window, opt).ok()); });
    const auto printed = process::run(to_print, opt);
    hand_over.join();
    EXPECT_TRUE(printed.ok()) << printed.output;

    const auto history_file = home.path() / ".config" / "morvak" / "history.json";
    ASSERT_TRUE(wait_for(
        [&] {
            auto h = jsonfile::read(history_file);
            return h && h->size() == 12;
        },
        30s));
    const Json history = *jsonfile::read(history_file);
    std::set<std::string> names;
    for (const auto& entry : history) {
        names.insert(entry["filename"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 12u);
    EXPECT_TRUE(first->running());
}

// The clipboard reaches the running instance from a second launch with --clipboard, and from
// Ctrl+V in its window; each upload is the text that was on the clipboard at the time.
TEST_F(AppProcess, ClipboardOptionAndCtrlVUploadWhatTheClipboardHolds) {
    if (!process::find_program("xdotool") || !process::find_program("xclip")) {
        GTEST_SKIP() << "xdotool or xclip is not installed";
    }
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    first = process::Child::start({MORVAK_BINARY}, true, env());
    const auto history_file = home.path() / ".config" / "morvak" / "history.json";
    ASSERT_TRUE(wait_for([&] {
        return std::filesystem::exists(home.path() / ".config" / "morvak" / "config.json");
    }));
    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    process::Options quiet;
    quiet.capture_output = true;
    quiet.quiet = true;
    const auto clipboard_text = [&] {
        return process::run({"xclip", "-o", "-selection", "clipboard"}, quiet).output;
    };
    const auto offer = [&](const std::string& text) {
        process::Options in;
        in.input = text;
        in.quiet = true;
        in.on_timeout = process::OnTimeout::Leave;
        ASSERT_TRUE(process::run({"xclip", "-selection", "clipboard"}, in).ok());
        ASSERT_TRUE(wait_for([&] { return clipboard_text() == text; }));
    };
    // The upload `n` (from 1) in the history: its name, and the bytes stored in the folder.
    const auto upload = [&](size_t n) -> std::pair<std::string, std::string> {
        if (!wait_for([&] {
                auto h = jsonfile::read(history_file);
                return h && h->size() == n;
            })) {
            return {};
        }
        const Json entry = (*jsonfile::read(history_file))[0];
        const std::string url = entry["url"];
        // The link is copied after the upload; the next offer must come after it.
        EXPECT_TRUE(wait_for([&] { return clipboard_text() == url; }));
        return {entry["filename"], read_file(percent_decode(url.substr(7)))};
    };

    offer("from the command line\n");
    EXPECT_EQ(process::run({MORVAK_BINARY, "--clipboard"}, opt).exit_status, 0);
    auto [name, bytes] = upload(1);
    EXPECT_TRUE(std::regex_match(name, std::regex("clipboard_.*\\.txt"))) << name;
    EXPECT_EQ(bytes, "from the command line\n");

    offer("from Ctrl+V");
    EXPECT_EQ(process::run({MORVAK_BINARY}, opt).exit_status, 0);
    ASSERT_TRUE(wait_for([&] { return morvak_window_mapped(); }));
    EXPECT_TRUE(process::run({"xdotool", "search", "--onlyvisible", "--name", "^Morvak$",
                              "windowfocus", "--sync", "key", "ctrl+v"},
                             quiet)
                    .ok());
    std::tie(name, bytes) = upload(2);
    EXPECT_EQ(bytes, "from Ctrl+V");
}

// The desktop entry's and the key bindings' other modes: --area and --window ask the capture
// program for a picked area and a window, --record starts the recorder (stand-ins here, which
// record the call and make nothing). Without a window manager the window is unmapped for the
// window capture; the application must not take that for its last window going away.
TEST_F(AppProcess, AreaWindowAndRecordOptionsReachTheRunningInstance) {
    // import too: the real one would pick a window with the X server grabbed.
    for (const char* tool : {"scrot", "import", "ffmpeg"}) {
        tools.add(tool);
    }
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    first = process::Child::start({MORVAK_BINARY}, true, env());
    ASSERT_TRUE(wait_for([&] {
        return std::filesystem::exists(home.path() / ".config" / "morvak" / "config.json");
    }));
    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    const auto scrot_calls_with = [&](const std::string& flag) {
        for (const auto& call : tools.calls("scrot")) {
            if (!call.empty() && call[0] == flag) {
                return true;
            }
        }
        return false;
    };
    EXPECT_EQ(process::run({MORVAK_BINARY, "--area"}, opt).exit_status, 0);
    EXPECT_TRUE(wait_for([&] { return scrot_calls_with("-s"); })) << "an area is picked";
    EXPECT_EQ(process::run({MORVAK_BINARY, "--window"}, opt).exit_status, 0);
    EXPECT_TRUE(wait_for([&] { return scrot_calls_with("-u"); })) << "the focused window";
    EXPECT_EQ(process::run({MORVAK_BINARY, "--record"}, opt).exit_status, 0);
    EXPECT_TRUE(wait_for([&] { return tools.calls("ffmpeg").size() == 1; }));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "morvak" / "history.json"))
        << "nothing was made, so nothing was uploaded";
}

// --record-area picks the area with slop and grabs only that; the same option, or --record,
// stops the recording that runs rather than starting another.
TEST_F(AppProcess, RecordAreaOptionRecordsThePickedAreaAndEitherOptionStopsIt) {
    for (const char* tool : {"slop", "ffmpeg"}) {
        tools.add(tool);
    }
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    ScopedEnv picked("MORVAK_FAKE_SLOP_OUTPUT", "10 20 161 121");
    ScopedEnv holds("MORVAK_FAKE_FFMPEG_SLEEP", "600");
    first = process::Child::start({MORVAK_BINARY}, true, env());
    ASSERT_TRUE(wait_for([&] {
        return std::filesystem::exists(home.path() / ".config" / "morvak" / "config.json");
    }));
    process::Options opt;
    opt.env = env();
    opt.timeout = 15s;
    EXPECT_EQ(process::run({MORVAK_BINARY, "--record-area"}, opt).exit_status, 0);
    ASSERT_TRUE(wait_for([&] { return tools.calls("ffmpeg").size() == 1; }));
    ASSERT_EQ(tools.calls("slop").size(), 1u);
    EXPECT_EQ(tools.calls("slop")[0], (std::vector<std::string>{"-f", "%x %y %w %h"}));
    const auto grab = tools.calls("ffmpeg")[0];
    const auto size = std::find(grab.begin(), grab.end(), "-video_size");
    ASSERT_NE(size, grab.end());
    ASSERT_LT(size + 3, grab.end());
    EXPECT_EQ(*(size + 1), "160x120");
    EXPECT_EQ(*(size + 3), env_or_empty("DISPLAY") + "+10,20");

    // Stops: no second pick, and the next --record finds no recording running.
    EXPECT_EQ(process::run({MORVAK_BINARY, "--record-area"}, opt).exit_status, 0);
    EXPECT_EQ(process::run({MORVAK_BINARY, "--record"}, opt).exit_status, 0);
    ASSERT_TRUE(wait_for([&] { return tools.calls("ffmpeg").size() == 2; }));
    const auto whole = tools.calls("ffmpeg")[1];
    EXPECT_EQ(std::find(whole.begin(), whole.end(), "-video_size"), whole.end());
    EXPECT_EQ(tools.calls("slop").size(), 1u);
    // --record-area stops the whole screen's recording too: the next --record starts one.
    EXPECT_EQ(process::run({MORVAK_BINARY, "--record-area"}, opt).exit_status, 0);
    EXPECT_EQ(process::run({MORVAK_BINARY, "--record"}, opt).exit_status, 0);
    EXPECT_TRUE(wait_for([&] { return tools.calls("ffmpeg").size() == 3; }));
    EXPECT_EQ(tools.calls("slop").size(), 1u);
    EXPECT_TRUE(first->running());
}

// A quit while a picker waits for the person's drag (slop for --record-area, scrot -s for --area)
// ends the picker with the program: nothing is left grabbing the pointer, no recorder or other
// capture program starts, nothing is uploaded, no capture file is left, and the program ends as
// any quit does.
TEST_F(AppProcess, QuitEndsAPickerThatWaits) {
    for (const char* tool : {"ffmpeg", "import"}) {
        tools.add(tool);
    }
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    for (const auto& [option, picker] :
         {std::pair{"--record-area", "slop"}, std::pair{"--area", "scrot"}}) {
        SCOPED_TRACE(option);
        if (!process::find_program(picker)) {
            std::cout << "[ SKIPPED  ] " << option << ": " << picker << " is not installed\n";
            continue;
        }
        TempDir temp;
        auto program =
            process::Child::start({MORVAK_BINARY, option}, true,
                                  environment_for_child({"HOME", "XDG_CONFIG_HOME", "TMPDIR"},
                                                        {"HOME=" + home.path().string(),
                                                         "TMPDIR=" + temp.path().string()}));
        int pid = -1;
        ASSERT_TRUE(wait_for(
            [&] {
                const auto found = children_running(program.pid(), picker);
                pid = found.empty() ? -1 : found.front();
                return pid > 0;
            },
            30s))
            << picker << " did not start";
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(program.stop(30s), 0);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_FALSE(program.killed());
        const bool ended = wait_for([&] { return !process_alive(pid); }, 10s);
        EXPECT_TRUE(ended) << picker << " outlived the program";
        if (!ended) {
            ::kill(pid, SIGKILL);
        }
        std::cout << "[ figures  ] " << option << ": the program ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after SIGTERM, " << picker << " waiting" << std::endl;
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << "a recording started";
        EXPECT_TRUE(tools.calls("import").empty()) << "another picker was asked";
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "morvak" / "history.json"));
        std::string left;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(temp.path(), ec)) {
            if (e.is_regular_file()) {
                left += " " + e.path().filename().string();
            }
        }
        EXPECT_EQ(left, "") << "capture files left behind";
    }
}
