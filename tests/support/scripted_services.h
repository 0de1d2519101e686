#pragma once

// Desktop services on the test's session bus, played by the Python scripts in tests/tools: a
// screenshot portal whose answers are scripted and a StatusNotifierWatcher (a panel's tray).

#include "platform/json_file.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvak::test {

// Runs tests/tools/SCRIPT with `args` and --dir, a folder of its own for what it records, and
// waits until the script has taken its bus name (it creates DIR/ready then). Stopped with the
// object.
class ScriptedService {
public:
    ScriptedService(const std::string& script, std::vector<std::string> args) {
        std::vector<std::string> argv{
            "/usr/bin/python3",
            (std::filesystem::path(MORVAK_TEST_SOURCE_DIR) / "tools" / script).string(), "--dir",
            dir_.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = process::Child::start(argv, true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!ready() && child_.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~ScriptedService() { child_.stop(std::chrono::seconds(2)); }
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    bool ready() const { return std::filesystem::exists(dir_ / "ready"); }
    const TempDir& dir() const { return dir_; }

    // What the script recorded in DIR/calls.jsonl, one request a line, in order.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        if (!std::filesystem::exists(dir_ / "calls.jsonl")) {
            return out;
        }
        std::istringstream lines(read_file(dir_ / "calls.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(Json::parse(line));
        }
        return out;
    }

private:
    TempDir dir_;
    process::Child child_;
};

// org.freedesktop.portal.Screenshot (tests/tools/screenshot_portal.py). `response`: 0 hands over a
// copy of `image`, 1 is a cancelled dialog, 2 an error. `own_handle_path`: answers on a path of its
// own rather than the one the handle_token predicts, as portals before handle_token did.
class ScreenshotPortal : public ScriptedService {
public:
    explicit ScreenshotPortal(int response, const std::string& image = "",
                              bool own_handle_path = false)
        : ScriptedService("screenshot_portal.py", args(response, image, own_handle_path)) {}

    // A portal that succeeds with `uri` as its answer, whatever that names.
    static std::unique_ptr<ScreenshotPortal> answering(const std::string& uri) {
        return std::unique_ptr<ScreenshotPortal>(new ScreenshotPortal(uri));
    }

    // calls(): each Screenshot request, {"parent", "options", "path"}.

    // The folder the portal writes its images to (the person's pictures folder).
    std::filesystem::path pictures() const { return dir() / "pictures"; }

private:
    explicit ScreenshotPortal(const std::string& uri)
        : ScriptedService("screenshot_portal.py", {"--response", "0", "--uri", uri}) {}

    static std::vector<std::string> args(int response, const std::string& image, bool own_path) {
        std::vector<std::string> a{"--response", std::to_string(response)};
        if (!image.empty()) {
            a.insert(a.end(), {"--image", image});
        }
        if (own_path) {
            a.push_back("--handle-path");
        }
        return a;
    }
};

// org.freedesktop.portal.ScreenCast (tests/tools/screencast_portal.py). Every step succeeds
// unless `fail_at` ("create", "select" or "start") names the one answered with `response`.
class ScreencastPortal : public ScriptedService {
public:
    // `place`: the stream's position and size in the layout, "X,Y,W,H"; empty for none.
    explicit ScreencastPortal(const std::string& fail_at = "", int response = 1,
                              std::uint32_t node = 42, const std::string& place = "")
        : ScriptedService("screencast_portal.py", args(fail_at, response, node, place)) {}

    // calls(): {"method", "args", "path"} each; a session's Close has the session as its path.

    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            out.push_back(c["method"]);
        }
        return out;
    }

    // The socket handed out by OpenPipeWireRemote, as /proc shows it in a holder's descriptors.
    std::string remote_link() const {
        const auto file = dir() / "remote.inode";
        return std::filesystem::exists(file) ? "socket:[" + read_file(file) + "]" : "";
    }

private:
    static std::vector<std::string> args(const std::string& fail_at, int response,
                                         std::uint32_t node, const std::string& place) {
        std::vector<std::string> a{"--response", std::to_string(response), "--node",
                                   std::to_string(node)};
        if (!fail_at.empty()) {
            a.insert(a.end(), {"--fail-at", fail_at});
        }
        if (!place.empty()) {
            a.insert(a.end(), {"--place", place});
        }
        return a;
    }
};

} // namespace morvak::test

namespace morvak::test {

// org.kde.StatusNotifierWatcher; `host_registered`: whether something draws the items.
class StatusNotifierWatcher : public ScriptedService {
public:
    explicit StatusNotifierWatcher(bool host_registered)
        : ScriptedService("status_notifier_watcher.py",
                          {"--host-registered", host_registered ? "true" : "false"}) {}
};

} // namespace morvak::test

#include <gio/gio.h>

namespace morvak::test {

// org.freedesktop.Notifications (tests/tools/notification_service.py), answering GetCapabilities
// with `capabilities`.
class NotificationService : public ScriptedService {
public:
    explicit NotificationService(const std::string& capabilities = "actions,body")
        : ScriptedService("notification_service.py", {"--capabilities", capabilities}) {}

    // calls(): each Notify, {"app_name", "replaces_id", "app_icon", "summary", "body",
    // "actions", "hints", "expire_timeout", "id"}.

    // The ids the program asked to close, in order.
    std::vector<std::uint32_t> closed() const {
        std::vector<std::uint32_t> ids;
        if (std::filesystem::exists(dir() / "closed")) {
            std::istringstream lines(read_file(dir() / "closed"));
            for (std::uint32_t id = 0; lines >> id;) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    // The person clicks the button `action` of notification `id`: the service says so
    // (ActionInvoked) and closes the notification. Returns once both signals are sent.
    bool invoke(std::uint32_t id, const std::string& action) const {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) {
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/morvak/test",
            "org.morvak.test.Notifications", "Invoke", g_variant_new("(us)", id, action.c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
        }
        return reply != nullptr;
    }
};

} // namespace morvak::test
