#include "platform/process.h"

#include "platform/error.h"
#include "platform/fs.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace morvak::process {

namespace {

using Clock = std::chrono::steady_clock;

// stat follows links, so a link to a program counts. Folders usually carry the execute bit too, so
// access() alone would let them through.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A closed end is -1, so closing twice does nothing, and an end can be taken away by setting it to
// -1, as Child::start does. Both ends are close-on-exec: the child keeps only the copy made by
// dup2. If it also kept the write end of its own input, it would never see end of file there.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw Error("Cannot create pipe: " + fs::errno_text(errno));
        }
        r = fds[0];
        w = fds[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_r();
        close_w();
    }
    void close_r() {
        if (r >= 0) {
            ::close(r);
        }
        r = -1;
    }
    void close_w() {
        if (w >= 0) {
            ::close(w);
        }
        w = -1;
    }
};

// The pointers lead into the strings of `args`, which must outlive the result unchanged. The
// closing null marks the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& args) {
    std::vector<char*> v;
    v.reserve(args.size() + 1);
    for (const auto& a : args) {
        v.push_back(const_cast<char*>(a.c_str()));
    }
    v.push_back(nullptr);
    return v;
}

// Reaps a child we no longer wait for, so it does not linger as a zombie.
void reap_in_background(int pid) {
    std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, bool quiet,
          const std::optional<std::vector<std::string>>& env, std::string& error, int pass_fd = -1,
          int err_fd = -1, bool own_group = false) {
    // A tool that exits before reading its input must give us EPIPE, not kill the program.
    ignore_sigpipe();
    if (argv.empty()) {
        error = "No program given";
        return -1;
    }
    auto path = find_program(argv[0]);
    if (!path) {
        error = argv[0] + ": command not found";
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (err_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (pass_fd >= 0) {
        // dup2 leaves the copy open across exec (also when pass_fd is 3 already); whatever else
        // is open past it, without close-on-exec, stays with us.
        posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
        posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Children get the default SIGPIPE and an empty signal mask, whatever this process set.
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    auto args = c_argv(argv);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, path->c_str(), &fa, &attr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = argv[0] + ": " + fs::errno_text(rc);
        return -1;
    }
    return pid;
}

// Waits until `pid` has ended, without reaping it, or until `deadline`. True when it ended (or
// is no child of ours).
bool ended_by(int pid, Clock::time_point deadline) {
    const fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

// Waits for `pid` until `deadline` and reaps it, `before_reap` first. True when it ended (status
// in *status).
bool wait_until(int pid, Clock::time_point deadline, int* status,
                const std::function<void()>& before_reap = {}) {
    if (!ended_by(pid, deadline)) {
        return false;
    }
    if (before_reap) {
        before_reap();
    }
    int st = 0;
    pid_t r = -1;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    *status = r == pid ? st : 0;
    return true;
}

// After a signal `exited` stays false and exit_status stays -1, so Result::ok() is false.
void fill_status(Result& r, int st) {
    if (WIFEXITED(st)) {
        r.exited = true;
        r.exit_status = WEXITSTATUS(st);
    }
}

} // namespace

void ignore_sigpipe() {
    // The setting holds for the whole process and is made once, so a later spawn() does not
    // overwrite a handler installed since.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        return is_executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The test is <= so that an empty piece after the last colon counts; an empty piece means the
    // working folder. For "/bin:" the pieces start at 0 and 5, giving /bin/name and then ./name;
    // start becomes 6, past the size of 5, and the loop ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    Result result;
    const auto deadline = Clock::now() + options.timeout;
    std::optional<Pipe> in, out;
    try {
        if (options.input) {
            in.emplace();
        }
        if (options.capture_output) {
            out.emplace();
        }
    } catch (const Error& e) {
        result.error = e.what();
        return result;
    }
    Stopper* const stopper = options.stopper.get();
    int pid = -1;
    {
        // Held across the start: a stop() that comes now finds the process, or none starts.
        std::unique_lock<std::mutex> lock;
        if (stopper) {
            lock = std::unique_lock(stopper->mutex_);
            if (stopper->stopped_) {
                result.stopped = true;
                result.error = "stopped";
                return result;
            }
        }
        pid = spawn(argv, in ? in->r : -1, out ? out->w : -1, options.quiet, options.env,
                    result.error, -1, -1, stopper != nullptr);
        if (pid < 0) {
            return result;
        }
        if (stopper) {
            stopper->groups_.push_back(pid);
        }
    }
    // Before the process is reaped, and its number free for another.
    const auto leave_stopper = [stopper, pid, &result] {
        if (stopper) {
            std::lock_guard lock(stopper->mutex_);
            std::erase(stopper->groups_, pid);
            result.stopped = stopper->stopped_;
        }
    };
    result.started = true;
    if (in) {
        in->close_r();
        ::fcntl(in->w, F_SETFL, ::fcntl(in->w, F_GETFL) | O_NONBLOCK);
    }
    if (out) {
        out->close_w();
        ::fcntl(out->r, F_SETFL, ::fcntl(out->r, F_GETFL) | O_NONBLOCK);
    }

    // Feed the input and drain the output together, so neither side can block the other.
    size_t written = 0;
    const std::string* input = options.input ? &*options.input : nullptr;
    if (in && input->empty()) {
        in->close_w();
    }
    while ((in && in->w >= 0) || (out && out->r >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd fds[2];
        int n = 0;
        if (in && in->w >= 0) {
            fds[n++] = {in->w, POLLOUT, 0};
        }
        if (out && out->r >= 0) {
            fds[n++] = {out->r, POLLIN, 0};
        }
        if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) {
                continue;
            }
            if (in && fds[i].fd == in->w) {
                ssize_t w = ::write(in->w, input->data() + written, input->size() - written);
                if (w > 0) {
                    written += static_cast<size_t>(w);
                }
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
                    in->close_w(); // done, or a broken pipe: the exit status decides
                }
            } else if (out && fds[i].fd == out->r) {
                char buf[65536];
                ssize_t r = ::read(out->r, buf, sizeof buf);
                if (r > 0) {
                    result.output.append(buf, static_cast<size_t>(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    out->close_r();
                }
            }
        }
    }
    if (in) {
        in->close_w();
    }
    int st = 0;
    if (wait_until(pid, deadline, &st, leave_stopper)) {
        fill_status(result, st);
        return result;
    }
    result.timed_out = true;
    leave_stopper();
    if (options.on_timeout == OnTimeout::Kill) {
        ::kill(stopper ? -pid : pid, SIGKILL);
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    } else {
        reap_in_background(pid);
    }
    return result;
}

bool spawn_detached(const std::vector<std::string>& argv, bool quiet) {
    std::string error;
    int pid = spawn(argv, -1, -1, quiet, std::nullopt, error);
    if (pid < 0) {
        return false;
    }
    reap_in_background(pid);
    return true;
}

bool spawn_watched(const std::vector<std::string>& argv,
                   std::function<void(std::optional<int> exit_status)> on_end) {
    std::string error;
    const int pid = spawn(argv, -1, -1, false, std::nullopt, error);
    if (pid < 0) {
        return false;
    }
    using OnEnd = std::function<void(std::optional<int>)>;
    // GLib reaps this child, so nothing else may wait for the pid. The callback lives on the heap
    // and belongs to the source, whose destroy function deletes it whether or not it was called.
    GSource* watch = g_child_watch_source_new(pid);
    g_source_set_callback(
        watch, G_SOURCE_FUNC(+[](GPid, gint status, gpointer data) {
            const auto& call = *static_cast<OnEnd*>(data);
            if (call) {
                call(WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt);
            }
        }),
        new OnEnd(std::move(on_end)), [](gpointer data) { delete static_cast<OnEnd*>(data); });
    // Null, when the thread has no context of its own, stands for the global default context. The
    // context takes its own reference, so ours can be dropped.
    g_source_attach(watch, g_main_context_get_thread_default());
    g_source_unref(watch);
    return true;
}

void Stopper::stop(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const int pid : groups_) {
        ::kill(-pid, SIGTERM);
    }
    // Their runs wait for this lock before they reap: each number is still its process's.
    const auto deadline = Clock::now() + grace;
    for (const int pid : groups_) {
        if (!ended_by(pid, deadline)) {
            ::kill(-pid, SIGKILL);
        }
    }
}

bool Stopper::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// The source is left with -1 for the pid and both descriptors; otherwise two objects would wait
// for one process and close the same descriptors.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_),
      stop_signal_(other.stop_signal_), killed_(other.killed_),
      error_fd_(std::exchange(other.error_fd_, -1)), exit_fd_(std::exchange(other.exit_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held until now is not stopped; it gets a background reaper before its pid is
        // overwritten.
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        status_ = other.status_;
        stop_signal_ = other.stop_signal_;
        killed_ = other.killed_;
        error_fd_ = std::exchange(other.error_fd_, -1);
        exit_fd_ = std::exchange(other.exit_fd_, -1);
    }
    return *this;
}

Child::~Child() {
    release();
}

// pid_ and reaped_ stay as they are, so the caller must overwrite them or be the destructor. A
// second call would start another reaper for the same pid.
void Child::release() {
    if (pid_ > 0 && !reaped_) {
        reap_in_background(pid_);
    }
    for (int* fd : {&error_fd_, &exit_fd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

Child Child::start(const std::vector<std::string>& argv, bool quiet,
                   const std::optional<std::vector<std::string>>& env, int pass_fd, int stop_signal,
                   bool errors_to_pipe) {
    std::string error;
    std::optional<Pipe> errors;
    if (errors_to_pipe) {
        errors.emplace();
    }
    int pid = spawn(argv, -1, -1, quiet, env, error, pass_fd, errors ? errors->w : -1);
    if (pid < 0) {
        throw Error(error);
    }
    Child c;
    c.pid_ = pid;
    c.stop_signal_ = stop_signal;
    // Our write end has to close, or reading would never reach end of file. Setting the Pipe's
    // read end to -1 hands it to the Child; otherwise the Pipe's destructor would close it on
    // return.
    if (errors) {
        errors->close_w();
        ::fcntl(errors->r, F_SETFL, ::fcntl(errors->r, F_GETFL) | O_NONBLOCK);
        c.error_fd_ = std::exchange(errors->r, -1);
    }
    return c;
}

// Opened on first use and kept until release(). After reaping no new one is opened, because the
// pid may by then name another process.
int Child::exit_fd() {
    if (exit_fd_ < 0 && pid_ > 0 && !reaped_) {
        exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    return exit_fd_;
}

// Asking also reaps: once the end is seen, the status is kept for stop() to return.
bool Child::running() {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

// When the process is already reaped, no signal is sent and the stored status is returned.
int Child::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) {
        return status_;
    }
    ::kill(pid_, stop_signal_);
    int st = 0;
    if (!wait_until(pid_, Clock::now() + grace, &st)) {
        // The process is not reaped yet, so its pid cannot have passed to another one, even if it
        // ended just after the wait.
        killed_ = true;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
}

} // namespace morvak::process
