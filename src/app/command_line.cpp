#include "app/command_line.h"

#include "app/options.h"
#include "app/window_module.h"
#include "backends/network_module.h"
#include "backends/registry.h"
#include "backends/stale_uploads.h"
#include "platform/c_ptr.h"
#include "platform/text.h"
#include "store/config.h"
#include "store/history.h"
#include "upload/batch_upload.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace morvak {

namespace {

// Exit status of a command line that cannot be carried out as written.
constexpr int USAGE_ERROR = 2;

std::string backend_choices() {
    std::string text;
    const auto& ids = backend_ids();
    for (size_t i = 0; i < ids.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == ids.size() ? " or " : ", ") + ids[i];
    }
    return text;
}

// Turns SIGTERM, SIGHUP and SIGINT into `stop` for as long as it lives; a second one while the
// uploads clean up ends the process at once. The signals are blocked in every thread (the upload
// threads inherit the mask) and read from a signalfd by a thread of its own.
class StopOnSignals {
public:
    explicit StopOnSignals(std::atomic<bool>& stop) {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        sigaddset(&signals, SIGINT);
        if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
            return;
        }
        signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (signal_fd_ < 0 || wake_fd_ < 0) {
            return;
        }
        watcher_ = std::thread([this, &stop] {
            pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return;
                }
                if (fds[0].revents & POLLIN) {
                    signalfd_siginfo info{};
                    if (::read(signal_fd_, &info, sizeof info) != sizeof info) {
                        continue;
                    }
                    if (stop) {
                        // Asked again while the uploads clean up: the person insists.
                        static const char said[] = "morvak: stopped at once; parts of the files "
                                                   "being uploaded may stay on the server\n";
                        (void)!::write(STDERR_FILENO, said, sizeof said - 1);
                        ::_exit(128 + static_cast<int>(info.ssi_signo));
                    }
                    stop = true;
                }
                if (fds[1].revents & POLLIN) {
                    return;
                }
            }
        });
    }
    ~StopOnSignals() {
        if (watcher_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
            watcher_.join();
        }
        for (int fd : {signal_fd_, wake_fd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        // The signals stay blocked: the run is over, and one more must not turn its exit
        // status into a death by signal.
    }
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    int signal_fd_ = -1;
    int wake_fd_ = -1;
    std::thread watcher_;
};

// --print: no window, no display and no running instance; links on standard output.
int print_links(gchar** files, const char* backend, bool clipboard) {
    std::vector<std::string> paths;
    for (gchar** f = files; f && *f; ++f) {
        paths.emplace_back(*f);
    }
    std::optional<std::string> made_here;
    if (clipboard) {
        ClipboardUpload got;
        try {
            // Reading it takes the desktop code, which lives with the window's.
            got = window_module().read_clipboard();
        } catch (const std::exception& e) {
            std::cerr << "morvak: " << text::printable(e.what()) << "\n";
            return 1;
        }
        if (got.kind == ClipboardUpload::Kind::Empty) {
            std::cerr << "morvak: " << text::printable(got.message) << "\n";
            return 1;
        }
        if (got.kind != ClipboardUpload::Kind::Files) {
            made_here = got.paths.front();
        }
        paths.insert(paths.end(), got.paths.begin(), got.paths.end());
    }
    if (paths.empty()) {
        std::cerr << "morvak: --print needs at least one file\nTry \"morvak --help\".\n";
        return USAGE_ERROR;
    }
    BatchOptions options;
    if (backend) {
        options.backend = backend;
    }
    options.show_progress = ::isatty(STDERR_FILENO) == 1;
    // A logout, a closed terminal or Ctrl+C stops the run as a cancel does, so nothing partial
    // stays on the server.
    std::atomic<bool> stop{false};
    options.stop = &stop;
    StopOnSignals watcher(stop);
    int status = 1;
    try {
        Config config;
        UploadHistory history;
        remove_stale_upload_temps(config.data());
        status = upload_batch(paths, config, history, options, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "morvak: " << text::printable(e.what()) << "\n";
    }
    // The files' uploads shared their logins; the servers hear a goodbye rather than a drop.
    net::close_idle_connections();
    // The file saved from the clipboard is ours alone, and its link or failure is printed.
    if (made_here) {
        std::error_code ignored;
        std::filesystem::remove(*made_here, ignored);
    }
    return status;
}

} // namespace

std::optional<int> check_command_line(int argc, char* argv[]) {
    gboolean help = FALSE;
    gboolean print = FALSE;
    gchar* backend = nullptr;
    gboolean flags[std::size(OPTIONS)] = {};
    gchar** files = nullptr;
    std::vector<GOptionEntry> entries = {{"help", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &help,
                                          "Show the options and exit", nullptr}};
    for (size_t i = 0; i < std::size(OPTIONS); ++i) {
        entries.push_back({OPTIONS[i].long_name, OPTIONS[i].short_name, G_OPTION_FLAG_NONE,
                           G_OPTION_ARG_NONE, &flags[i], OPTIONS[i].description, nullptr});
    }
    // Only this parser knows these two: a --print run never reaches a running instance.
    const std::string backend_help =
        "With --print, upload to this configured backend instead (" + backend_choices() + ")";
    entries.push_back({"print", 'p', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &print,
                       "Upload the files without a window and print their links, one a line",
                       nullptr});
    entries.push_back({"backend", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &backend,
                       backend_help.c_str(), "ID"});
    entries.push_back({G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME_ARRAY,
                       &files, nullptr, FILES_DESCRIPTION});
    entries.push_back({});

    c_ptr<GOptionContext, g_option_context_free> context(g_option_context_new(nullptr));
    // Our own --help entry, so that asking for help returns here instead of exiting inside GLib.
    g_option_context_set_help_enabled(context.get(), FALSE);
    g_option_context_set_summary(context.get(), COMMAND_LINE_SUMMARY);
    g_option_context_add_main_entries(context.get(), entries.data(), nullptr);

    gchar** args = g_new0(gchar*, argc + 1);
    for (int i = 0; i < argc; ++i) {
        args[i] = g_strdup(argv[i]);
    }
    c_ptr<GError, g_error_free> error;
    const bool parsed = g_option_context_parse_strv(context.get(), &args, c_out(error));
    g_strfreev(args);
    c_ptr<gchar*, g_strfreev> file_list(files);
    c_ptr<gchar, g_free> backend_id(backend);
    if (!parsed) {
        std::cerr << "morvak: " << text::printable(error->message) << "\nTry \"morvak --help\".\n";
        return 1;
    }
    if (help) {
        c_ptr<gchar, g_free> text(g_option_context_get_help(context.get(), TRUE, nullptr));
        std::cout << text.get();
        return 0;
    }
    const auto is_set = [&flags](std::string_view name) {
        for (size_t i = 0; i < std::size(OPTIONS); ++i) {
            if (name == OPTIONS[i].long_name) {
                return flags[i] != FALSE;
            }
        }
        return false;
    };
    if (is_set("version")) {
        std::cout << "morvak " << MORVAK_VERSION << "\n";
        return 0;
    }
    if (backend) {
        const auto& ids = backend_ids();
        if (std::find(ids.begin(), ids.end(), backend) == ids.end()) {
            std::cerr << "morvak: unknown backend \"" << text::printable(backend) << "\" (choose "
                      << backend_choices() << ")\n";
            return USAGE_ERROR;
        }
        if (!print) {
            std::cerr << "morvak: --backend works with --print only\nTry \"morvak --help\".\n";
            return USAGE_ERROR;
        }
    }
    if (print) {
        return print_links(files, backend, is_set("clipboard"));
    }
    for (gchar** f = files; f && *f; ++f) {
        struct stat st {};
        if (::stat(*f, &st) != 0) {
            std::cerr << "morvak: skipping " << text::printable(*f) << ": no such file\n";
        } else if (!S_ISREG(st.st_mode)) {
            std::cerr << "morvak: skipping " << text::printable(*f) << ": not a regular file\n";
        }
    }
    return std::nullopt;
}

} // namespace morvak
