// Keys bound through the desktop portal's global shortcuts, against a scripted portal on this
// process's private session bus: the service on its own, then the real program.

#include "desktop/global_shortcuts.h"
#include "platform/process.h"
#include "store/config.h"
#include "support/gui_support.h"
#include "support/scripted_services.h"
#include "support/test_support.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

namespace morvak {
namespace {

using namespace std::chrono_literals;

constexpr const char* SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";

// tests/tools/global_shortcuts_portal.py: calls() has every method call it received, as
// {"interface", "member", "path", "sender", "args"}.
class ShortcutsPortal : public test::ScriptedService {
public:
    explicit ShortcutsPortal(std::vector<std::string> args = {})
        : ScriptedService("global_shortcuts_portal.py", std::move(args)) {}

    // "Interface.Member" of each call, in order. `ours`: only those about global shortcuts and
    // the host registry (GTK asks the portal things of its own).
    std::vector<std::string> methods(bool ours = false) const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            const std::string interface = c["interface"];
            const bool property = interface == "org.freedesktop.DBus.Properties";
            const std::string about =
                property && !c["args"].empty() ? c["args"][0].get<std::string>() : interface;
            if (!ours || about == SHORTCUTS_INTERFACE ||
                about == "org.freedesktop.host.portal.Registry") {
                out.push_back(interface + "." + c["member"].get<std::string>());
            }
        }
        return out;
    }

    // The same as one line, for a failure's message.
    std::string said() const {
        std::string out;
        for (const auto& m : methods()) {
            out += (out.empty() ? "" : ", ") + m;
        }
        return out;
    }

    std::optional<Json> call_of(const std::string& member) const {
        for (const auto& c : calls()) {
            if (c["member"] == member) {
                return c;
            }
        }
        return std::nullopt;
    }

    // The person presses the keys the desktop gave `id`; `foreign`: in another program's
    // session. The number of sessions told, -1 when the portal could not be asked.
    int press(const std::string& id, bool foreign = false) const {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) {
            return -1;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.portal.Desktop", "/org/morvak/test",
            "org.morvak.test.GlobalShortcuts", "Press",
            g_variant_new("(sb)", id.c_str(), foreign ? TRUE : FALSE), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        g_object_unref(bus);
        if (!reply) {
            return -1;
        }
        guint32 sessions = 0;
        g_variant_get(reply, "(u)", &sessions);
        g_variant_unref(reply);
        return static_cast<int>(sessions);
    }
};

const std::string PROBE = "org.freedesktop.DBus.Properties.Get";
const std::string REGISTER = "org.freedesktop.host.portal.Registry.Register";
const std::string CREATE = std::string(SHORTCUTS_INTERFACE) + ".CreateSession";
const std::string BIND = std::string(SHORTCUTS_INTERFACE) + ".BindShortcuts";

class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        if (test::env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty()) {
            GTEST_SKIP() << "no private session bus (dbus-daemon is not installed)";
        }
    }

    std::unique_ptr<GlobalShortcuts> make() {
        return std::make_unique<GlobalShortcuts>(
            "io.github.morvak.test",
            std::vector<GlobalShortcut>{{"first-mode", "Do the first thing"},
                                        {"second-mode", "Do the second thing"}},
            [this](const std::string& id) { pressed.push_back(id); });
    }

    std::vector<std::string> pressed;
};

TEST_F(Shortcuts, EachIsBoundWithItsDescriptionAndNoKeysOfOurChoosing) {
    for (const auto& [what, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"a portal with the host registry", {}},
             {"a portal from before the host registry", {"--no-registry"}}}) {
        SCOPED_TRACE(what);
        ShortcutsPortal portal(args);
        ASSERT_TRUE(portal.ready());
        auto shortcuts = make();
        ASSERT_TRUE(test::pump_until([&] { return shortcuts->bound(); })) << portal.said();

        // Asked whether it has the interface, told who we are, then the two requests.
        EXPECT_EQ(portal.methods(), (std::vector<std::string>{PROBE, REGISTER, CREATE, BIND}));
        EXPECT_EQ(portal.calls()[0]["args"], Json::array({SHORTCUTS_INTERFACE, "version"}));
        EXPECT_EQ(portal.calls()[1]["args"], Json::parse(R"(["io.github.morvak.test", {}])"));
        const Json create = *portal.call_of("CreateSession");
        const Json bind = *portal.call_of("BindShortcuts");
        const std::string sender = create["sender"];
        std::string escaped = sender.substr(1);
        std::replace(escaped.begin(), escaped.end(), '.', '_');
        const Json options = create["args"][0];
        const std::string session_token = options["session_handle_token"];
        EXPECT_TRUE(std::regex_match(session_token, std::regex("[A-Za-z0-9_]+")));
        EXPECT_EQ(bind["args"][0],
                  "/org/freedesktop/portal/desktop/session/" + escaped + "/" + session_token);
        EXPECT_EQ(bind["args"][1], Json::parse(R"([
            ["first-mode", {"description": "Do the first thing"}],
            ["second-mode", {"description": "Do the second thing"}]])"))
            << "the keys are the desktop's to choose: no preferred_trigger";
        EXPECT_EQ(bind["args"][2], "");
        // Each request has a token of its own, so that its answer cannot be taken for another's.
        const std::string create_token = options["handle_token"];
        const std::string bind_token = bind["args"][3]["handle_token"];
        EXPECT_NE(create_token, bind_token);
        EXPECT_NE(create_token, session_token);
        EXPECT_TRUE(pressed.empty());
    }
}

TEST_F(Shortcuts, APressRunsOnlyOurOwnShortcutsOfOurOwnSession) {
    ShortcutsPortal portal;
    ASSERT_TRUE(portal.ready());
    auto shortcuts = make();
    ASSERT_TRUE(test::pump_until([&] { return shortcuts->bound(); }));

    ASSERT_EQ(portal.press("second-mode"), 1);
    ASSERT_TRUE(test::pump_until([&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, std::vector<std::string>{"second-mode"});

    // The portal's signals come in the order sent: once the last one is through, so are those
    // before it, which must have done nothing.
    ASSERT_EQ(portal.press("no-such-mode"), 1);
    ASSERT_EQ(portal.press("first-mode", /*foreign=*/true), 1);
    ASSERT_EQ(portal.press("first-mode"), 1);
    ASSERT_TRUE(test::pump_until([&] { return pressed.size() >= 2; }));
    test::pump_for(100ms);
    EXPECT_EQ(pressed, (std::vector<std::string>{"second-mode", "first-mode"}));
}

TEST_F(Shortcuts, APortalWithoutTheInterfaceIsOnlyAskedWhetherItHasIt) {
    ShortcutsPortal portal({"--without-interface"});
    ASSERT_TRUE(portal.ready());
    auto shortcuts = make();
    ASSERT_TRUE(test::pump_until([&] { return !portal.calls().empty(); }));
    test::pump_for(300ms);
    EXPECT_EQ(portal.methods(), std::vector<std::string>{PROBE});
    EXPECT_FALSE(shortcuts->bound());
    EXPECT_EQ(portal.press("first-mode"), 0);
    test::pump_for(100ms);
    EXPECT_TRUE(pressed.empty());
}

// No portal at the start (the program started with the session), then one, which later
// restarts: each new portal has forgotten the last one's session and gets the shortcuts bound.
TEST_F(Shortcuts, APortalThatComesLaterOrRestartsGetsThemBound) {
    auto shortcuts = make();
    test::pump_for(200ms);
    EXPECT_FALSE(shortcuts->bound());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The last round's portal has gone.
        ASSERT_TRUE(test::pump_until([&] { return !shortcuts->bound(); }));
        ShortcutsPortal portal;
        ASSERT_TRUE(portal.ready());
        ASSERT_TRUE(test::pump_until([&] { return shortcuts->bound(); })) << portal.said();
        EXPECT_EQ(portal.methods(), (std::vector<std::string>{PROBE, REGISTER, CREATE, BIND}));
        pressed.clear();
        ASSERT_EQ(portal.press("first-mode"), 1);
        ASSERT_TRUE(test::pump_until([&] { return !pressed.empty(); }));
        EXPECT_EQ(pressed, std::vector<std::string>{"first-mode"});
    }
}

TEST_F(Shortcuts, GoingWhileThePortalStillAnswersTouchesNothingAfterwards) {
    ShortcutsPortal portal;
    ASSERT_TRUE(portal.ready());
    for (const std::string& step : {PROBE, REGISTER, CREATE, BIND}) {
        SCOPED_TRACE(step);
        const auto before = portal.calls().size();
        auto shortcuts = make();
        ASSERT_TRUE(test::pump_until([&] {
            const auto m = portal.methods();
            return std::count(m.begin() + static_cast<long>(before), m.end(), step) > 0;
        }));
        shortcuts.reset();
        // The answers and replies still on their way find nothing to call.
        test::pump_for(200ms);
    }
    EXPECT_TRUE(pressed.empty());
}

// The real program, started as a user would, with its own HOME and stand-in desktop tools.
class ShortcutsApp : public Shortcuts {
protected:
    void TearDown() override {
        if (first) {
            first->stop(3s);
        }
    }

    void start() {
        first =
            process::Child::start({MORVAK_BINARY}, true,
                                  test::environment_for_child({"HOME", "XDG_CONFIG_HOME"},
                                                              {"HOME=" + home.path().string()}));
        ASSERT_TRUE(test::wait_until(
            [&] { return std::filesystem::exists(config_dir / "config.json"); }, 15s));
    }

    std::optional<Json> history() const { return jsonfile::read(config_dir / "history.json"); }

    bool scrot_called_with(const std::string& flag) const {
        for (const auto& call : tools.calls("scrot")) {
            if (!call.empty() && call[0] == flag) {
                return true;
            }
        }
        return false;
    }

    // The program's child process called `name`, if it has one.
    std::optional<int> child_named(const std::string& name) const {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) {
                continue;
            }
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) {
                continue;
            }
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            if (line.substr(open + 1, close - open - 1) == name && parent == first->pid()) {
                return std::stoi(e.path().filename().string());
            }
        }
        return std::nullopt;
    }

    // The last argument a process was started with.
    static std::string last_argument(int pid) {
        const std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        const auto end = cmdline.find_last_not_of('\0');
        if (end == std::string::npos) {
            return "";
        }
        const auto nul = cmdline.rfind('\0', end);
        const auto start = nul == std::string::npos ? 0 : nul + 1;
        return cmdline.substr(start, end + 1 - start);
    }

    test::TempDir home;
    std::filesystem::path config_dir = home.path() / ".config" / "morvak";
    // import too: the real one would pick a window with the X server grabbed.
    test::FakeTools tools{{"notify-send", "xdg-open", "wl-copy", "scrot", "import"}};
    test::ScopedEnv wl_fails{"MORVAK_FAKE_WL_COPY_EXIT", "1"};
    test::ScopedEnv x11{"XDG_SESSION_TYPE", "x11"};
    std::optional<process::Child> first;
};

TEST_F(ShortcutsApp, EachKeyRunsItsModeAsItsCommandLineOptionDoes) {
    ShortcutsPortal portal;
    ASSERT_TRUE(portal.ready());
    start();
    ASSERT_TRUE(test::wait_until([&] { return portal.call_of("BindShortcuts").has_value(); }, 15s))
        << portal.said();
    EXPECT_EQ(portal.call_of("Register")->at("args")[0], "io.github.morvak.morvak");
    EXPECT_EQ(portal.call_of("BindShortcuts")->at("args")[1], Json::parse(R"([
        ["area-screenshot", {"description": "Take a screenshot of an area"}],
        ["window-screenshot", {"description": "Take a screenshot of a window"}],
        ["record", {"description": "Start or stop a screen recording"}],
        ["upload-clipboard", {"description": "Upload what the clipboard holds"}]])"));
    // Once the portal has the program's session.
    const auto press = [&](const std::string& id) {
        ASSERT_TRUE(test::wait_until([&] { return portal.press(id) == 1; }, 10s)) << id;
    };

    press("no-such-mode");
    press("area-screenshot");
    EXPECT_TRUE(test::wait_until([&] { return scrot_called_with("-s"); }, 15s))
        << "an area is picked";
    press("window-screenshot");
    EXPECT_TRUE(test::wait_until([&] { return scrot_called_with("-u"); }, 15s))
        << "the focused window";
    EXPECT_EQ(tools.calls("scrot").size(), 2u) << "the unknown id ran something";

    if (process::find_program("xclip")) {
        process::Options in;
        in.input = "copied before the key was pressed";
        in.quiet = true;
        in.on_timeout = process::OnTimeout::Leave;
        ASSERT_TRUE(process::run({"xclip", "-selection", "clipboard"}, in).ok());
        press("upload-clipboard");
        ASSERT_TRUE(test::wait_until([&] { return history() && history()->size() == 1; }, 15s));
        const Json entry = (*history())[0];
        EXPECT_TRUE(std::regex_match(entry["filename"].get<std::string>(),
                                     std::regex("clipboard_.*\\.txt")))
            << entry;
        EXPECT_EQ(test::read_file(test::percent_decode(entry["url"].get<std::string>().substr(7))),
                  "copied before the key was pressed");
    } else {
        std::cout << "[ SKIPPED  ] upload-clipboard: xclip is not installed\n";
    }

    // The same key starts a recording and stops it, which uploads the video.
    if (process::find_program("ffmpeg")) {
        const size_t before = history() ? history()->size() : 0;
        press("record");
        std::optional<int> recorder;
        ASSERT_TRUE(
            test::wait_until([&] { return (recorder = child_named("ffmpeg")).has_value(); }, 15s));
        // Stopped once it has written some frames: an empty video is not uploaded.
        const std::filesystem::path video = last_argument(*recorder);
        ASSERT_TRUE(test::wait_until(
            [&] {
                std::error_code ec;
                return std::filesystem::file_size(video, ec) > 0 && !ec;
            },
            15s))
            << video;
        press("record");
        ASSERT_TRUE(
            test::wait_until([&] { return history() && history()->size() == before + 1; }, 30s));
        EXPECT_TRUE(std::regex_match((*history())[0]["filename"].get<std::string>(),
                                     std::regex("recording_.*\\.mp4")));
        EXPECT_FALSE(child_named("ffmpeg"));
    } else {
        std::cout << "[ SKIPPED  ] record: ffmpeg is not installed\n";
    }
    EXPECT_TRUE(first->running());
}

// As on Debian 12: the program starts and works as ever, and the portal hears no more than the
// question whether it has global shortcuts.
TEST_F(ShortcutsApp, APortalWithoutTheInterfaceLeavesTheProgramAsItWas) {
    ShortcutsPortal portal({"--without-interface"});
    ASSERT_TRUE(portal.ready());
    start();
    ASSERT_TRUE(test::wait_until([&] { return !portal.methods(/*ours=*/true).empty(); }, 15s));
    process::Options opt;
    opt.env =
        test::environment_for_child({"HOME", "XDG_CONFIG_HOME"}, {"HOME=" + home.path().string()});
    opt.timeout = 15s;
    EXPECT_EQ(process::run({MORVAK_BINARY, "--area"}, opt).exit_status, 0);
    EXPECT_TRUE(test::wait_until([&] { return scrot_called_with("-s"); }, 15s));
    EXPECT_EQ(portal.methods(/*ours=*/true), std::vector<std::string>{PROBE});
    EXPECT_TRUE(first->running());
}

} // namespace
} // namespace morvak
