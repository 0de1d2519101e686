#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvak::test {

// A fresh folder under the system temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary HOME for one test.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);
unsigned file_mode(const std::filesystem::path& p);
// The names in a folder, in no particular order; none when it is missing.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// How a file being uploaded can change under the transfer.
enum class Change {
    Truncated, // cut to a few bytes
    Grown,     // more bytes appended
    Rewritten, // bytes overwritten in place, the size kept
};
const char* change_name(Change change);
// Writes `data` to `p` with a modification time long past, so that a later change of the file
// moves its time whatever the file system's timestamp granularity.
void write_aged_file(const std::filesystem::path& p, const std::string& data);
// Changes the file at `p` as another program would; throws std::runtime_error when it cannot.
void change_file(const std::filesystem::path& p, Change change);

// tests/fake-bin: stand-ins for desktop programs that cannot run here.
std::filesystem::path fake_bin_dir();

// "%XX" sequences as the bytes they stand for; anything else as it is.
std::string percent_decode(const std::string& s);

// A port on 127.0.0.1 with nothing on it at the moment of asking.
int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:`port`.
bool loopback_port_open(int port);

// A port on 127.0.0.1 whose connections the kernel completes and nobody ever answers.
class SilentServer {
public:
    SilentServer();
    ~SilentServer() { close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }
    // Waits until a connection waits in the queue, at most `limit`.
    bool wait_for_caller(std::chrono::milliseconds limit) const;
    // Resets every waiting connection.
    void close();

private:
    int fd_ = -1;
    int port_ = 0;
};

// An environment variable's value, empty when it is unset.
inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// This process's environment for a program it starts: without the variables named in `drop`,
// then with `add` ("NAME=value" each).
std::vector<std::string> environment_for_child(const std::vector<std::string>& drop,
                                               const std::vector<std::string>& add);

// Running, not only a zombie that no one has reaped yet.
bool process_alive(int pid);
// The running children of `parent` whose command (as the kernel names it) is `command`.
std::vector<int> children_running(int parent, const std::string& command);

} // namespace morvak::test

namespace morvak::test {

// A folder of stand-ins put in front of PATH, each a link to tests/fake-bin/fake-tool, with a log
// folder (MORVAK_FAKE_LOG) where every call leaves its arguments and standard input.
class FakeTools {
public:
    explicit FakeTools(const std::vector<std::string>& names);
    void add(const std::string& name);
    const std::filesystem::path& bin() const { return bin_.path(); }
    // Arguments of every call of `name`, in call order.
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    std::string input(const std::string& name, int call) const; // call counts from 1

private:
    TempDir bin_;
    TempDir log_;
    ScopedEnv path_env_;
    ScopedEnv log_env_;
};

} // namespace morvak::test
