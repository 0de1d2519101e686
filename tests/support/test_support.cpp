#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

namespace morvak::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvak-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders a test made read-only must become writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        old_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempHome::TempHome() : env_("HOME", dir_.path().string()) {}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

const char* change_name(Change change) {
    switch (change) {
    case Change::Truncated:
        return "truncated";
    case Change::Grown:
        return "grown";
    case Change::Rewritten:
        return "rewritten in place";
    }
    return "?";
}

void write_aged_file(const std::filesystem::path& p, const std::string& data) {
    write_file(p, data);
    const timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the times of " + p.string());
    }
}

void change_file(const std::filesystem::path& p, Change change) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    const std::string bytes(64 * 1024, 'X');
    const auto written = static_cast<ssize_t>(bytes.size());
    if (ok && change == Change::Truncated) {
        ok = ::ftruncate(fd, 1000) == 0;
    } else if (ok && change == Change::Grown) {
        ok = ::lseek(fd, 0, SEEK_END) >= 0 && ::write(fd, bytes.data(), bytes.size()) == written;
    } else if (ok) {
        ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == written;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error("cannot change " + p.string());
    }
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool loopback_port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<std::string> environment_for_child(const std::vector<std::string>& drop,
                                               const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
        const std::string_view var(*p);
        const std::string_view name = var.substr(0, var.find('='));
        if (std::find(drop.begin(), drop.end(), name) == drop.end()) {
            env.emplace_back(var);
        }
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

namespace {

// A process's command, state and parent from /proc; absent when it has gone.
struct ProcStat {
    std::string command;
    char state = 0;
    int parent = 0;
};

std::optional<ProcStat> proc_stat(const std::filesystem::path& dir) {
    const std::string stat = read_file(dir / "stat");
    // The command is in parentheses and may hold blanks and parentheses itself.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcStat out;
    out.command = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    rest >> out.state >> out.parent;
    return out;
}

} // namespace

bool process_alive(int pid) {
    const auto stat = proc_stat("/proc/" + std::to_string(pid));
    return stat && stat->state != 'Z';
}

std::vector<int> children_running(int parent, const std::string& command) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto stat = proc_stat(entry.path());
        if (stat && stat->parent == parent && stat->state != 'Z' && stat->command == command) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

std::filesystem::path fake_bin_dir() {
    return std::filesystem::path(MORVAK_TEST_SOURCE_DIR) / "fake-bin";
}

} // namespace morvak::test

namespace morvak::test {

namespace {
std::string path_with(const std::filesystem::path& first) {
    const char* old = std::getenv("PATH");
    return first.string() + ":" + (old ? old : "/usr/bin:/bin");
}
} // namespace

FakeTools::FakeTools(const std::vector<std::string>& names)
    : path_env_("PATH", path_with(bin_.path())), log_env_("MORVAK_FAKE_LOG", log_.path().string()) {
    for (const auto& n : names) {
        add(n);
    }
}

void FakeTools::add(const std::string& name) {
    std::filesystem::create_symlink(fake_bin_dir() / "fake-tool", bin_.path() / name);
}

std::vector<std::vector<std::string>> FakeTools::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1;; ++n) {
        const auto file = log_.path() / (name + "." + std::to_string(n) + ".argv");
        if (!std::filesystem::exists(file)) {
            break;
        }
        std::vector<std::string> args;
        std::istringstream in(read_file(file));
        for (std::string line; std::getline(in, line);) {
            std::string arg;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                    arg.push_back('\n');
                    ++i;
                } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
                    arg.push_back('\\');
                    ++i;
                } else {
                    arg.push_back(line[i]);
                }
            }
            args.push_back(arg);
        }
        out.push_back(args);
    }
    return out;
}

std::string FakeTools::input(const std::string& name, int call) const {
    return read_file(log_.path() / (name + "." + std::to_string(call) + ".stdin"));
}

SilentServer::SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("no silent server on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
}

bool SilentServer::wait_for_caller(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

void SilentServer::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

} // namespace morvak::test
