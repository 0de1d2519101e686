// The program's Wayland capture paths, for bench/wayland-capture:
//   bench_screencast record SECONDS OUT_DIR
//     shares the screen through the portal, records SECONDS with the program's recorder, stops
//     it as the window does and prints "cpu_s=USER+SYS of the recorder path=VIDEO".
//   bench_screencast screenshot
//     one full-screen screenshot through the portal, as a Wayland session's last resort does;
//     prints "ms=FROM_REQUEST_TO_FILE path=IMAGE".

#include "desktop/capture.h"
#include "desktop/portal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace morvak;

namespace {

double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int record(double seconds, const std::string& out_dir) {
    auto reply = portal::request_screencast("", CAPTURE_TIMEOUT, CAPTURE_TIMEOUT);
    if (reply.outcome != portal::ScreenCastReply::Outcome::Started) {
        std::fprintf(stderr, "no shared screen: %s\n", reply.message.c_str());
        return 1;
    }
    const double before = children_cpu_seconds();
    auto rec = record_screencast(reply.cast->pipewire_fd(), reply.cast->node(), out_dir);
    if (!rec.process) {
        std::fprintf(stderr, "the recorder did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The window's own limit: the recorder gets five seconds to finish the file.
    const int status = rec.process->stop(std::chrono::seconds(5));
    reply.cast->close();
    if (status != 0 || rec.process->killed()) {
        std::fprintf(stderr, "the recorder ended with status %d\n", status);
        return 1;
    }
    std::printf("cpu_s=%.3f path=%s\n", children_cpu_seconds() - before, rec.path->c_str());
    return 0;
}

int screenshot() {
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = portal::request_screenshot(false, "", CAPTURE_TIMEOUT, CAPTURE_TIMEOUT);
    if (reply.outcome != portal::ScreenshotReply::Outcome::Saved) {
        std::fprintf(stderr, "no screenshot: %s\n", reply.message.c_str());
        return 1;
    }
    gchar* path = g_filename_from_uri(reply.uri.c_str(), nullptr, nullptr);
    struct stat st {};
    const bool on_disk = path && ::stat(path, &st) == 0 && st.st_size > 0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!on_disk) {
        std::fprintf(stderr, "the portal's image is not on disk: %s\n", reply.uri.c_str());
        g_free(path);
        return 1;
    }
    std::printf("ms=%.1f path=%s\n", ms, path);
    g_free(path);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 4) {
        return record(std::atof(argv[2]), argv[3]);
    }
    if (mode == "screenshot" && argc == 2) {
        return screenshot();
    }
    std::fprintf(stderr, "usage: %s record SECONDS OUT_DIR | screenshot\n", argv[0]);
    return 2;
}
