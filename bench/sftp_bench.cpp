// Upload throughput and client CPU time of SFTPBackend against OpenSSH's `sftp -b`, on loopback
// and through a relay that holds every chunk for a while in each direction (a link with a round
// trip of twice that delay). Not a test: it prints figures and ratios and never fails on them.
//
//   sftp_bench run [SIZE_MIB [ROUNDS [DELAY_MS]]]   reads MORVAK_SSHD_* as tests/services/sshd
//                                                   writes them
//   sftp_bench relay LISTEN_PORT TARGET_PORT DELAY_MS
#include "backends/sftp.h"
#include "platform/error.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Delay relay --------------------------------------------------------------------------

// One direction of a relayed connection: chunks are read as they come and written out `delay`
// after they arrived.
class Pump {
public:
    Pump(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {}

    void run() {
        std::thread writer([this] { write_loop(); });
        std::vector<char> buf(256 * 1024);
        for (;;) {
            ssize_t n = ::read(from_, buf.data(), buf.size());
            std::unique_lock lock(m_);
            if (n <= 0) {
                done_ = true;
                cv_.notify_all();
                break;
            }
            // A bound on what the relay holds, so that a fast sender cannot grow it forever.
            cv_.wait(lock, [this] { return held_ < (64u << 20) || broken_; });
            if (broken_) {
                break;
            }
            queue_.push_back({Clock::now() + delay_, std::string(buf.data(), size_t(n))});
            held_ += size_t(n);
            cv_.notify_all();
        }
        writer.join();
    }

private:
    struct Item {
        Clock::time_point due;
        std::string data;
    };

    void write_loop() {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [this] { return !queue_.empty() || done_; });
                if (queue_.empty()) {
                    ::shutdown(to_, SHUT_WR);
                    return;
                }
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(item.due);
            for (size_t off = 0; off < item.data.size();) {
                ssize_t w = ::write(to_, item.data.data() + off, item.data.size() - off);
                if (w <= 0) {
                    std::lock_guard lock(m_);
                    broken_ = true;
                    cv_.notify_all();
                    return;
                }
                off += size_t(w);
            }
            std::lock_guard lock(m_);
            held_ -= item.data.size();
            cv_.notify_all();
        }
    }

    int from_, to_;
    std::chrono::milliseconds delay_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    size_t held_ = 0;
    bool done_ = false;
    bool broken_ = false;
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int relay_main(int listen_port, int target_port, int delay_ms) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(listen_port);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
        std::perror("relay: bind");
        return 1;
    }
    for (;;) {
        int client = ::accept(ls, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        auto t = loopback(target_port);
        if (::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
            ::close(client);
            ::close(server);
            continue;
        }
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([client, server, delay_ms] {
            Pump up(client, server, std::chrono::milliseconds(delay_ms));
            Pump down(server, client, std::chrono::milliseconds(delay_ms));
            std::thread t([&] { down.run(); });
            up.run();
            t.join();
            ::close(client);
            ::close(server);
        }).detach();
    }
}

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

Figures best_of(std::vector<Figures> runs) {
    Figures best = runs.front();
    for (const auto& f : runs) {
        if (f.seconds < best.seconds) {
            best = f;
        }
    }
    return best;
}

int run_main(int size_mib, int rounds, int delay_ms) {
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

    // The relay runs as its own process, so its CPU time is counted for neither client.
    int relay_port = 0;
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        auto a = loopback(0);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        relay_port = ntohs(a.sin_port);
        ::close(s);
    }
    pid_t relay = ::fork();
    if (relay == 0) {
        _exit(relay_main(relay_port, direct, delay_ms));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const double mib = size_mib;
    std::printf("SFTP upload of %d MiB, best of %d rounds each; CPU = client user+sys seconds\n",
                size_mib, rounds);
    std::printf("%-22s %12s %9s %12s %9s %8s\n", "link", "Morvak MB/s", "CPU s", "OpenSSH MB/s",
                "CPU s", "ratio");
    struct Link {
        std::string name;
        int port;
    };
    const std::vector<Link> links = {
        {"loopback", direct},
        {"relay, " + std::to_string(2 * delay_ms) + " ms round trip", relay_port}};
    int status = 0;
    for (const Link& link : links) {
        std::vector<Figures> ours, theirs;
        try {
            for (int r = 0; r < rounds; ++r) {
                // Alternate, so that neither client always meets a warmer cache.
                theirs.push_back(run_openssh(link.port, file, remote_dir, work));
                ours.push_back(run_ours(link.port, file, remote_dir));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", link.name.c_str(), e.what());
            status = 1;
            continue;
        }
        Figures o = best_of(ours), t = best_of(theirs);
        const double o_rate = mib * 1.048576 / o.seconds, t_rate = mib * 1.048576 / t.seconds;
        std::printf("%-22s %12.1f %9.2f %12.1f %9.2f %7.2fx\n", link.name.c_str(), o_rate, o.cpu,
                    t_rate, t.cpu, o_rate / t_rate);
    }
    ::kill(relay, SIGKILL);
    ::waitpid(relay, nullptr, 0);
    std::error_code ec;
    fsys::remove_all(work, ec);
    fsys::remove_all(remote_dir, ec);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "run";
    if (mode == "relay" && argc == 5) {
        return relay_main(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "run") {
        return run_main(argc > 2 ? std::atoi(argv[2]) : 256, argc > 3 ? std::atoi(argv[3]) : 3,
                        argc > 4 ? std::atoi(argv[4]) : 10);
    }
    std::cerr << "usage: sftp_bench run [SIZE_MIB [ROUNDS [DELAY_MS]]]\n"
                 "       sftp_bench relay LISTEN_PORT TARGET_PORT DELAY_MS\n";
    return 2;
}
