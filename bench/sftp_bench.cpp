// Upload throughput and client CPU time of SFTPBackend against OpenSSH's `sftp -b`, on loopback
// and, when RELAY_PORT is given, through bench/delay_relay.py listening there (bench/sftp starts
// it). Not a test: it prints figures and ratios and never fails on them.
//
//   sftp_bench run [SIZE_MIB [ROUNDS [RELAY_PORT [RELAY_NAME]]]]
//       reads MORVAK_SSHD_* as tests/services/sshd writes them; prints every run, then one
//       "figure link ours_mb_s ours_cpu openssh_mb_s openssh_cpu" line per link (medians)
#include "net/ssh/sftp_backend.h"
#include "platform/error.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Measurements -------------------------------------------------------------------------

struct Figures {
    double seconds = 0;
    double cpu = 0; // user + system of the client
};

double cpu_of(const rusage& r) {
    return double(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6 + double(r.ru_stime.tv_sec) +
           r.ru_stime.tv_usec / 1e6;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::cerr << name << " is not set; start tests/services/sshd first (bench/sftp does)\n";
        std::exit(2);
    }
    return v;
}

Figures run_ours(int port, const std::string& file, const std::string& remote_dir) {
    morvak::Json s{{"host", env("MORVAK_SSHD_HOST")},
                   {"port", port},
                   {"username", env("MORVAK_SSHD_USER")},
                   {"password", ""},
                   {"key_file", env("MORVAK_SSHD_ED25519_KEY")},
                   {"remote_path", remote_dir},
                   {"base_url", ""}};
    morvak::SFTPBackend backend(s);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto t0 = Clock::now();
    backend.upload(file, "ours.bin", nullptr);
    auto t1 = Clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    return {std::chrono::duration<double>(t1 - t0).count(), cpu_of(after) - cpu_of(before)};
}

Figures run_openssh(int port, const std::string& file, const std::string& remote_dir,
                    const std::string& work) {
    const std::string batch = work + "/batch";
    std::ofstream(batch) << "put " << file << " " << remote_dir << "/openssh.bin\n";
    const std::string known = work + "/known_hosts_openssh";
    std::vector<std::string> argv = {"sftp",
                                     "-q",
                                     "-b",
                                     batch,
                                     "-i",
                                     env("MORVAK_SSHD_ED25519_KEY"),
                                     "-o",
                                     "UserKnownHostsFile=" + known,
                                     "-o",
                                     "StrictHostKeyChecking=accept-new",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-F",
                                     "/dev/null",
                                     "-P",
                                     std::to_string(port),
                                     env("MORVAK_SSHD_USER") + "@" + env("MORVAK_SSHD_HOST")};
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto t1 = Clock::now();
    ::getrusage(RUSAGE_CHILDREN, &after);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("sftp -b failed");
    }
    return {std::chrono::duration<double>(t1 - t0).count(), cpu_of(after) - cpu_of(before)};
}

// The run of median time (the upper one of an even count), with its own CPU time.
Figures median_of(std::vector<Figures> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

int run_main(int size_mib, int rounds, int relay_port, const std::string& relay_name) {
    const std::string work =
        fsys::temp_directory_path() / ("morvak-bench-" + std::to_string(::getpid()));
    fsys::create_directories(work);
    ::setenv("HOME", work.c_str(), 1); // known_hosts of our client lives here
    const std::string file = work + "/payload.bin";
    {
        std::mt19937_64 gen(1);
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < size_mib; ++i) {
            for (auto& w : block) {
                w = gen();
            }
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    const std::string remote_dir = env("MORVAK_SSHD_ROOT") + "/bench-" + std::to_string(::getpid());
    const int direct = std::stoi(env("MORVAK_SSHD_PORT"));
    fsys::create_directories(remote_dir);
    if (const passwd* pw = ::getpwnam(env("MORVAK_SSHD_USER").c_str())) {
        if (::chown(remote_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            std::perror("chown");
        }
    }

    const double mb = size_mib * 1.048576;
    std::printf("SFTP upload of %d MiB, %d rounds each, the first client alternating; CPU = "
                "client user+sys seconds\n",
                size_mib, rounds);
    struct Link {
        std::string name;
        int port;
    };
    std::vector<Link> links = {{"loopback", direct}};
    if (relay_port > 0) {
        links.push_back({relay_name, relay_port});
    }
    std::vector<std::string> summary;
    int status = 0;
    for (const Link& link : links) {
        std::vector<Figures> ours, theirs;
        try {
            for (int r = 0; r < rounds; ++r) {
                // Alternate, so that neither client always meets a warmer cache.
                for (int turn = 0; turn < 2; ++turn) {
                    const bool our_turn = (r + turn) % 2 == 0;
                    Figures f = our_turn ? run_ours(link.port, file, remote_dir)
                                         : run_openssh(link.port, file, remote_dir, work);
                    (our_turn ? ours : theirs).push_back(f);
                    std::printf("%-22s round %d %-8s %8.1f MB/s %6.2f s CPU\n", link.name.c_str(),
                                r + 1, our_turn ? "morvak" : "openssh", mb / f.seconds, f.cpu);
                    std::fflush(stdout);
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", link.name.c_str(), e.what());
            status = 1;
            continue;
        }
        const Figures o = median_of(ours), t = median_of(theirs);
        char line[256];
        std::snprintf(line, sizeof line, "%-22s %12.1f %9.2f %12.1f %9.2f %7.2fx",
                      link.name.c_str(), mb / o.seconds, o.cpu, mb / t.seconds, t.cpu,
                      t.seconds / o.seconds);
        summary.push_back(line);
        std::printf("figure %s|%.1f|%.2f|%.1f|%.2f\n", link.name.c_str(), mb / o.seconds, o.cpu,
                    mb / t.seconds, t.cpu);
    }
    std::printf("medians:\n%-22s %12s %9s %12s %9s %8s\n", "link", "Morvak MB/s", "CPU s",
                "OpenSSH MB/s", "CPU s", "ratio");
    for (const auto& l : summary) {
        std::printf("%s\n", l.c_str());
    }
    std::error_code ec;
    fsys::remove_all(work, ec);
    fsys::remove_all(remote_dir, ec);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "run";
    if (mode == "run") {
        return run_main(argc > 2 ? std::atoi(argv[2]) : 256, argc > 3 ? std::atoi(argv[3]) : 3,
                        argc > 4 ? std::atoi(argv[4]) : 0, argc > 5 ? argv[5] : "relay");
    }
    std::cerr << "usage: sftp_bench run [SIZE_MIB [ROUNDS [RELAY_PORT [RELAY_NAME]]]]\n";
    return 2;
}
