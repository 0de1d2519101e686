// Starts a program and reports when its window is mapped, from the MapNotify the X server sends
// for root's children (no polling), then its resident memory once it has settled. The program
// is stopped afterwards.
//
//   map_wait TITLE SETTLE_SECONDS COMMAND [ARG...]
//   prints "map_ms=12.3 rss_kib=45678"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string window_title(Display* display, Window w) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: map_wait TITLE SETTLE_SECONDS COMMAND [ARG...]\n");
        return 2;
    }
    const std::string title = argv[1];
    const double settle = std::atof(argv[2]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "map_wait: cannot open display %s\n", XDisplayName(nullptr));
        return 2;
    }
    // Selected before the program starts, so no map can be missed.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ConnectionNumber(display));
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[3], argv + 3);
        _exit(127);
    }
    if (pid < 0) {
        std::perror("map_wait: fork");
        return 2;
    }

    const auto deadline = t0 + std::chrono::seconds(60);
    double map_ms = -1;
    while (map_ms < 0) {
        while (XPending(display) > 0) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == MapNotify && window_title(display, e.xmap.window) == title) {
                map_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
        }
        if (map_ms >= 0) {
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "map_wait: %s exited before mapping \"%s\"\n", argv[3],
                         title.c_str());
            return 1;
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "map_wait: no window \"%s\" within 60 s\n", title.c_str());
            stop(pid);
            return 1;
        }
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        ::poll(&p, 1, 100);
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const long rss = rss_kib(pid);
    stop(pid);
    std::printf("map_ms=%.1f rss_kib=%ld\n", map_ms, rss);
    XCloseDisplay(display);
    return rss > 0 ? 0 : 1;
}
