#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvak::process {

// Looks a program up on PATH as a shell would; absent when it is not there or not executable.
// A name containing "/" is checked as it stands.
std::optional<std::string> find_program(const std::string& name);

class Stopper;

enum class OnTimeout {
    Kill,  // kill the process and reap it
    Leave, // stop waiting; the process goes on and is reaped in the background
};

struct Options {
    std::optional<std::string> input;        // written to standard input, which is then closed
    std::chrono::milliseconds timeout{5000}; // for writing the input and waiting, together
    OnTimeout on_timeout = OnTimeout::Kill;
    bool capture_output = false;                 // standard output into Result::output
    bool quiet = false;                          // standard output and error to /dev/null
    std::optional<std::vector<std::string>> env; // the whole environment; absent: inherit ours
    // Lets another thread end the run; the process then runs in a process group of its own.
    std::shared_ptr<Stopper> stopper;
};

struct Result {
    bool started = false;
    bool timed_out = false;
    bool exited = false;  // ended by exit() rather than a signal
    int exit_status = -1; // valid when `exited`
    std::string output;   // with Options::capture_output
    std::string error;    // why it did not start
    // Options::stopper was stopped before the run ended (or began): what the process gave is
    // not to be used.
    bool stopped = false;

    bool ok() const { return started && !timed_out && exited && exit_status == 0 && !stopped; }
};

// Ends, from any thread, what run() runs with it: a picker that still waits for the person when
// the program quits.
class Stopper {
public:
    // Sends each running process group SIGTERM, and SIGKILL to one whose process has not ended
    // within `grace`. A run that would start later returns at once, started false. Stopped for
    // good.
    void stop(std::chrono::milliseconds grace);
    bool stopped() const;

private:
    friend Result run(const std::vector<std::string>& argv, const Options& options);
    mutable std::mutex mutex_;
    bool stopped_ = false;
    // The processes running now, each the leader of its group; one leaves before it is reaped,
    // so that no number here can be another process's.
    std::vector<int> groups_;
};

// From now on a write to a pipe or socket whose reader has gone fails with EPIPE instead of
// ending this process. Children started here get the default back.
void ignore_sigpipe();

// Runs argv[0] (a path or a name on PATH) without a shell and waits for it within the time-out.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Starts a process without waiting for it; it is reaped in the background. Returns false when it
// could not be started.
bool spawn_detached(const std::vector<std::string>& argv, bool quiet = false);

// Starts a process without waiting for it; once it has ended, the calling thread's GLib main
// context (the UI thread's, called there) calls `on_end` with its exit status, absent when a
// signal ended it. Returns false, and never calls `on_end`, when it could not be started.
bool spawn_watched(const std::vector<std::string>& argv,
                   std::function<void(std::optional<int> exit_status)> on_end);

// A process that runs until stopped (a screen recording): started, signalled and waited for.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child(); // does not stop the process; it is reaped in the background

    // Throws morvak::Error when it cannot be started. `pass_fd`, when not negative, is one of
    // our descriptors that the child gets as descriptor 3, its only one past standard error.
    // `stop_signal` is what stop() sends first. `errors_to_pipe`: its standard error goes to a
    // pipe that error_fd() reads, whatever `quiet` says.
    static Child start(const std::vector<std::string>& argv, bool quiet = false,
                       const std::optional<std::vector<std::string>>& env = std::nullopt,
                       int pass_fd = -1, int stop_signal = SIGTERM, bool errors_to_pipe = false);

    bool running();
    int pid() const { return pid_; }
    // The non-blocking read end of its standard error (with `errors_to_pipe`), or -1. Owned here.
    int error_fd() const { return error_fd_; }
    // A descriptor that becomes readable when the process ends, without reaping it (a pidfd),
    // or -1 where the kernel offers none. Owned here.
    int exit_fd();
    // The stop signal, wait up to `grace`, then SIGKILL. Returns the exit status, or -1 after a
    // signal.
    int stop(std::chrono::milliseconds grace);
    // Whether the last stop() had to kill it.
    bool killed() const { return killed_; }

private:
    void release();

    int pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int stop_signal_ = SIGTERM;
    bool killed_ = false;
    int error_fd_ = -1;
    int exit_fd_ = -1;
};

} // namespace morvak::process
