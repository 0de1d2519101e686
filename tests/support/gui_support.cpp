#include "support/gui_support.h"

#include "platform/process.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morvak::test {

namespace {

// Starts argv with its standard output on a pipe and reads the first line it prints.
pid_t start_and_read_line(const std::vector<std::string>& argv, std::string& line) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The server ends with the test process, however that ends, and holds none of its
        // output: ctest waits for every writer of a test's output to close it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    line.clear();
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(fds[0]);
    return pid;
}

// A session bus that starts no service of its own: a desktop portal installed on the machine
// would otherwise take the name that the scripted portals of the tests need, and keep it.
std::string write_bus_config() {
    char dir[] = "/tmp/morvak-bus-XXXXXX";
    if (!::mkdtemp(dir)) {
        throw std::runtime_error("cannot create a folder for the session bus's settings");
    }
    const std::string path = std::string(dir) + "/session.conf";
    std::ofstream(path)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    return path;
}

// Each gui_tests process gets its own X server and session bus, so tests running in parallel
// never share a clipboard, a window stack or an application id.
class GtkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (process::find_program("Xvfb")) {
            std::string display;
            xvfb_ = start_and_read_line({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp", "-noreset"},
                                        display);
            if (xvfb_ > 0 && !display.empty()) {
                ::setenv("DISPLAY", (":" + display).c_str(), 1);
            }
        }
        if (process::find_program("dbus-daemon")) {
            std::string address;
            const std::string config = write_bus_config();
            bus_ = start_and_read_line({"dbus-daemon", "--config-file=" + config, "--nofork",
                                        "--nopidfile", "--print-address=1"},
                                       address);
            // Read once the bus gives its address.
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(config).parent_path(), ignored);
            if (bus_ > 0 && !address.empty()) {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            }
        }
        ::unsetenv("WAYLAND_DISPLAY");
        // Settings and virtual file systems stay in process: a dconf service or GVfs daemon
        // started on the private bus would outlive the test and hold its output open.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!gtk_init_check(nullptr, nullptr)) {
            std::cerr << "gui tests: no display\n";
        } else {
            set_system_tray(true);
        }
    }
    // Nothing to tear down: the X server and the bus get SIGTERM when this process exits.
    // Stopping them here instead would make GDK end the process on the lost connection.

private:
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

} // namespace

void set_system_tray(bool present) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return;
    }
    // Nothing docks here: owning the selection is what a program looks for.
    static GtkWidget* owner = nullptr;
    if (!owner) {
        owner = gtk_invisible_new();
        gtk_widget_realize(owner);
    }
    gdk_selection_owner_set_for_display(display, present ? gtk_widget_get_window(owner) : nullptr,
                                        gdk_atom_intern_static_string("_NET_SYSTEM_TRAY_S0"),
                                        GDK_CURRENT_TIME, FALSE);
    gdk_display_sync(display);
}

bool have_display() {
    if (!gdk_display_get_default()) {
        return false;
    }
    Gtk::Main::init_gtkmm_internals();
    return true;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(2000);
        }
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(2000);
        }
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool morvak_window_mapped() {
    process::Options opt;
    opt.capture_output = true;
    opt.quiet = true;
    auto r = process::run({"xdotool", "search", "--onlyvisible", "--name", "^Morvak$"}, opt);
    return r.ok() && !r.output.empty();
}

} // namespace morvak::test
