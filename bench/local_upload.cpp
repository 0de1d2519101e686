// Uploads one file to a local folder through UploadTask, with progress reports, and prints the
// seconds it took and the number of reports.
#include "store/config.h"
#include "upload/upload_task.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE DEST_DIR HOME\n", argv[0]);
        return 2;
    }
    morvak::Config config(morvak::Paths::from_home(argv[3]));
    config.set({"local", "upload_dir"}, argv[2]);
    config.set({"general", "filename_mode"}, "original");
    std::atomic<long> reports{0};
    bool ok = false;
    morvak::UploadTask task(
        argv[1], config, [&](const std::string&, std::uint64_t, std::uint64_t) { ++reports; },
        [&](auto&&...) { ok = true; },
        [&](const std::string&, const std::string& msg) {
            std::fprintf(stderr, "failed: %s\n", msg.c_str());
        });
    const auto t0 = std::chrono::steady_clock::now();
    task.run(config.data());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f %ld\n", secs, reports.load());
    return ok ? 0 : 1;
}
