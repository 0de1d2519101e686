/*
 * Builds an SSH connection on libssh and offers two ways to use it: a raw subsystem byte stream
 * and libssh's own SFTP client. A caller constructs the session, connects, checks the host key,
 * logs in by one of the methods, and then opens a channel or an SFTP session on it. Connecting,
 * logging in, opening channels and writing run libssh in non-blocking mode with short polls, so
 * that the waiting callback can interrupt them. The SFTP client switches the shared session to
 * blocking mode while it lives and back afterwards. Time-outs and lost connections surface as
 * TransientError, refusals and bad settings as plain Error.
 */
#include "net/ssh/ssh.h"

#include "platform/error.h"
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morvak::ssh {

namespace {

using Key = c_ptr<ssh_key_struct, ssh_key_free>;
using Dir = c_ptr<sftp_dir_struct, sftp_closedir>;
using Attributes = c_ptr<sftp_attributes_struct, sftp_attributes_free>;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait on the socket, and how often the Waiting callback is called.
constexpr milliseconds SLICE{100};
// Looked at only between socket waits of up to SLICE, so while nothing moves the callback comes
// roughly every 500 to 600 ms.
constexpr milliseconds WAITING_CHECK{500};

// Waits until the connection's socket can move data, or `timeout` passed.
void wait_on_socket(ssh_session session, milliseconds timeout) {
    // Incoming data is of interest even while sending, because replies and window updates from the
    // server are what let a stalled call go on.
    pollfd p{ssh_get_fd(session), POLLIN, 0};
    // Output that libssh still holds can only leave once the socket is writable; without POLLOUT
    // the wait would run its full time although the socket had room.
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) {
        p.events |= POLLOUT;
    }
    // Without a socket there is nothing to poll; sleeping instead keeps the caller's retry loop
    // from spinning.
    if (p.fd < 0) {
        std::this_thread::sleep_for(timeout);
        return;
    }
    (void)::poll(&p, 1, static_cast<int>(timeout.count()));
}

// Calls the Waiting callback when the last call is WAITING_CHECK ago.
class Checker {
public:
    // A null pointer and an empty function both become nullptr, so one test is enough later. The
    // function is not copied and must outlive the Checker.
    explicit Checker(const Waiting* waiting) : waiting_(waiting && *waiting ? waiting : nullptr) {}
    void operator()() {
        if (waiting_ && Clock::now() - last_ >= WAITING_CHECK) {
            // Set before the call, so the time the callback itself takes counts towards the next
            // interval.
            last_ = Clock::now();
            (*waiting_)();
        }
    }

private:
    const Waiting* waiting_;
    // Starts at construction, so an operation that finishes within the first 500 ms never calls
    // back.
    Clock::time_point last_ = Clock::now();
};

// Repeats a non-blocking libssh call while it answers `again`, for at most `limit`. False when
// the time ran out; otherwise `result` holds the call's last answer.
template <typename Call>
bool drive(ssh_session session, const Waiting* waiting, Call call, int again, milliseconds limit,
           int& result) {
    // The limit covers the whole operation, not the time since the last sign of life as in
    // Channel::write_all(). The call is made before the clock is looked at, so even a limit of
    // zero gives it one try.
    const auto started = Clock::now();
    Checker check(waiting);
    for (;;) {
        result = call();
        if (result != again) {
            return true;
        }
        const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        if (waited >= limit) {
            return false;
        }
        check();
        // The last wait is cut to what is left: with a limit of 15000 ms and 14960 ms gone, it
        // polls for 40 ms instead of 100, then makes one more call before giving up.
        wait_on_socket(session, std::min(SLICE, limit - waited));
    }
}

std::string seconds_text(std::chrono::seconds s) {
    return std::to_string(s.count()) + " seconds";
}

// libssh asks through this when a key file is encrypted; there is no one to answer, so it only
// notes that a passphrase was wanted.
int note_passphrase_wanted(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    // A negative answer makes the import fail; the flag set above is what tells load_private_key()
    // that the failure was about a passphrase and not a damaged or missing file.
    return -1;
}

enum class KeyLoad { Loaded, NeedsPassphrase, Unreadable };

KeyLoad load_private_key(const std::string& file, Key& out) {
    bool wanted = false;
    // No passphrase is passed, so libssh turns to the callback when the key is encrypted. An
    // unencrypted key never reaches it and leaves `wanted` false.
    int rc = ssh_pki_import_privkey_file(file.c_str(), nullptr, note_passphrase_wanted, &wanted,
                                         c_out(out));
    if (rc == SSH_OK) {
        return KeyLoad::Loaded;
    }
    return wanted ? KeyLoad::NeedsPassphrase : KeyLoad::Unreadable;
}

// Creates ~/.ssh (0700) and known_hosts (0600) when they are missing, so that the file that
// libssh appends to never starts out readable by others. Existing ones are left as they are.
void prepare_known_hosts(const std::filesystem::path& dir, const std::filesystem::path& file) {
    // EEXIST is the normal case. ENOENT means that the parent is missing, the one failure that can
    // be mended here; others, such as a denied permission, are reported at once.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) {
            throw Error("Cannot create folder '" + dir.string() + "': " + fs::errno_text(errno));
        }
        // Only the parent is made this way. The folder itself is left to the mkdir below so that
        // it gets mode 0700, and EEXIST is accepted again in case another process made it in
        // between.
        fs::make_dirs(dir.parent_path());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw Error("Cannot create folder '" + dir.string() + "': " + fs::errno_text(errno));
        }
    }
    // O_EXCL tells a file made here from one that was there already. A new file is empty and needs
    // no check of its last line.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) {
        throw Error("Cannot create '" + file.string() + "': " + fs::errno_text(errno));
    }
    // libssh appends its line as it is; after a last line without a line end, both lines
    // would run together and the user's entry would be lost.
    fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        throw Error("Cannot write '" + file.string() + "': " + fs::errno_text(errno));
    }
    struct stat st {};
    char last = '\n';
    // For a file of 120 bytes this reads the byte at offset 119. An empty file, or one whose size
    // or last byte cannot be read, is left alone. O_APPEND puts the added line end after the
    // current end, whatever was written to the file meanwhile.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
        if (::write(fd, "\n", 1) != 1) {
            // Saved first, because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw Error("Cannot write '" + file.string() + "': " + fs::errno_text(err));
        }
    }
    ::close(fd);
}

} // namespace

// Turns an SFTP status code into text for messages. Unlisted codes keep their number, so 42 gives
// "SFTP error 42".
std::string sftp_status_text(std::uint32_t code) {
    switch (code) {
    case 0:
        return "Success";
    case 1:
        return "End of file";
    case 2:
        return "No such file or folder";
    case 3:
        return "Permission denied";
    case 4:
        return "The server reported a failure";
    case 5:
        return "The server could not understand the request";
    case 6:
        return "No connection";
    case 7:
        return "Connection lost";
    case 8:
        return "The server does not support this operation";
    // Later protocol versions; some servers send these to version 3 clients too.
    case 9:
        return "Invalid file handle";
    case 10:
        return "No such path";
    case 11:
        return "File already exists";
    case 12:
        return "The file is write-protected";
    case 13:
        return "No medium";
    case 14:
        return "No space left on the server's disk";
    case 15:
        return "Quota exceeded";
    default:
        return "SFTP error " + std::to_string(code);
    }
}

// ---- Session ------------------------------------------------------------------------------

Session::Session(ConnectOptions options) : options_(std::move(options)) {
    // The settings are checked before any libssh object exists, so these errors name the setting
    // at fault.
    if (options_.host.empty()) {
        throw Error("No host configured");
    }
    // libssh would otherwise fall back to the name of the local user.
    if (options_.user.empty()) {
        throw Error("No user name configured");
    }
    // libssh reads "user@host" out of the host option; only the settings' user may decide.
    if (options_.host.find('@') != std::string::npos) {
        throw Error("Invalid host name: " + options_.host);
    }
    if (options_.port < 1 || options_.port > 65535) {
        throw Error("Invalid port: " + std::to_string(options_.port));
    }
    session_.reset(ssh_new());
    if (!session_) {
        throw Error("Cannot start an SSH session: out of memory");
    }
    auto set = [this](enum ssh_options_e opt, const void* value, const char* what) {
        if (ssh_options_set(session_.get(), opt, value) < 0) {
            throw Error(std::string("Invalid ") + what);
        }
    };
    const std::string ssh_dir = options_.ssh_dir.string();
    const std::string known_hosts = (options_.ssh_dir / "known_hosts").string();
    // ssh_options_set() takes untyped pointers and reads them by option: int for the port and
    // NODELAY, bool for PROCESS_CONFIG, long for the time-out. A variable of another type would
    // compile and be misread.
    const int port = options_.port;
    const int on = 1;
    const bool off = false;
    const long timeout = static_cast<long>(options_.connect_timeout.count());
    set(SSH_OPTIONS_HOST, options_.host.c_str(), ("host name: " + options_.host).c_str());
    set(SSH_OPTIONS_USER, options_.user.c_str(), "user name");
    set(SSH_OPTIONS_PORT, &port, "port");
    set(SSH_OPTIONS_PROCESS_CONFIG, &off, "option");
    set(SSH_OPTIONS_NODELAY, &on, "option");
    set(SSH_OPTIONS_SSH_DIR, ssh_dir.c_str(), "folder");
    set(SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str(), "known hosts file");
    // Only the user's own file decides; a system-wide list would make results differ by machine.
    set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "known hosts file");
    set(SSH_OPTIONS_TIMEOUT, &timeout, "time-out");
}

Session::~Session() {
    if (session_) {
        // The goodbye goes out if the socket takes it at once; a stalled peer is not waited for.
        ssh_set_blocking(session_.get(), 0);
        // connected_ is set only at the end of a successful connect(), so a session that never got
        // that far sends no goodbye.
        if (connected_) {
            ssh_disconnect(session_.get());
        }
    }
}

// Copies libssh's text, which a later call on the session may replace; callers should therefore
// fetch it before doing anything else with the session.
std::string Session::last_error() const {
    const char* e = ssh_get_error(session_.get());
    std::string text = e && *e ? e : "unknown error";
    return text;
}

std::string Session::where() const {
    return options_.host + ":" + std::to_string(options_.port);
}

// Leaves the session in non-blocking mode, which authenticate() and Channel depend on. The waiting
// callback may end it early by throwing.
void Session::connect() {
    ssh_set_blocking(session_.get(), 0);
    int rc = SSH_ERROR;
    if (!drive(
            session_.get(), &waiting_, [this] { return ssh_connect(session_.get()); }, SSH_AGAIN,
            options_.connect_timeout, rc)) {
        throw TransientError("Cannot connect to " + where() + ": no answer within " +
                             seconds_text(options_.connect_timeout));
    }
    if (rc != SSH_OK) {
        std::string why = last_error();
        // libssh can run into its own time-out before drive() does; its wording is replaced so
        // that both cases read the same.
        if (why.rfind("Timeout", 0) == 0) {
            why = "no answer within " + seconds_text(options_.connect_timeout);
        }
        // Without the server's banner no SSH server was reached (refused, unreachable, a name
        // not resolved): that may pass. Once one answered, a failed key exchange will not.
        if (!ssh_get_serverbanner(session_.get())) {
            throw TransientError("Cannot connect to " + where() + ": " + why);
        }
        throw Error("Cannot connect to " + where() + ": " + why);
    }
    connected_ = true;
}

// Runs one login method to its final answer, which the caller has to judge; only a time-out throws
// here. The limit applies to each method separately: with 20 seconds, the agent and three default
// keys could take up to about 80 seconds together.
int Session::authenticate(const std::function<int()>& call) {
    int rc = SSH_AUTH_ERROR;
    if (!drive(session_.get(), &waiting_, call, SSH_AUTH_AGAIN, options_.connect_timeout, rc)) {
        throw TransientError("Authentication failed for " + options_.user + "@" + where() +
                             ": no answer within " + seconds_text(options_.connect_timeout));
    }
    return rc;
}

// Needs a finished connect(), since the key comes from the key exchange, and belongs before any
// authentication so that no password goes to a server whose key was not checked. A host without an
// entry is accepted and recorded; from then on a different key is refused.
void Session::verify_host_key() {
    const std::filesystem::path known_hosts = options_.ssh_dir / "known_hosts";
    switch (ssh_session_is_known_server(session_.get())) {
    case SSH_KNOWN_HOSTS_OK:
        return;
    case SSH_KNOWN_HOSTS_CHANGED:
        throw Error("The host key of " + where() + " has changed since it was recorded in " +
                    known_hosts.string() +
                    "; refusing to connect. If the server was reinstalled, remove its old line "
                    "from that file.");
    case SSH_KNOWN_HOSTS_OTHER:
        throw Error("The host key of " + where() +
                    " has changed: the server offers a key of "
                    "another type than the one recorded in " +
                    known_hosts.string() + "; refusing to connect.");
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        prepare_known_hosts(options_.ssh_dir, known_hosts);
        if (ssh_session_update_known_hosts(session_.get()) != SSH_OK) {
            throw Error("Cannot record the host key of " + where() + " in " + known_hosts.string() +
                        ": " + last_error());
        }
        return;
    // An answer not listed above is refused like an error, so an unexpected value cannot let the
    // connection through.
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        throw Error("Cannot check the host key of " + where() + ": " + last_error());
    }
}

// Throws on both paths and so never returns. The switches that call it rely on this: their cases
// have no break and would otherwise run into the next one.
void Session::fail_authentication(const std::string& why) const {
    // A dropped connection says nothing about the credentials, so it is reported as transient,
    // whatever reason the caller passed.
    if (!ssh_is_connected(session_.get())) {
        throw TransientError("Connection to " + where() +
                             " lost during authentication: " + last_error());
    }
    throw Error("Authentication failed for " + options_.user + "@" + where() + ": " + why);
}

void Session::authenticate_with_key_file(const std::string& key_file) {
    // Must live until authenticate() returns, because the call below is repeated with the same key
    // until libssh has a final answer.
    Key key;
    switch (load_private_key(key_file, key)) {
    case KeyLoad::Loaded:
        break;
    case KeyLoad::NeedsPassphrase:
        throw Error("The key file " + key_file +
                    " is protected by a passphrase, which cannot be entered here. Add the key "
                    "to the SSH agent and leave the key file setting empty instead.");
    case KeyLoad::Unreadable:
        throw Error("Cannot use the key file " + key_file + ": " + last_error());
    }
    switch (
        authenticate([&] { return ssh_userauth_publickey(session_.get(), nullptr, key.get()); })) {
    case SSH_AUTH_SUCCESS:
        return;
    // The server took the key but wants a further method, which is not attempted here.
    case SSH_AUTH_PARTIAL:
        fail_authentication("the server asks for more than the key file");
    case SSH_AUTH_DENIED:
        fail_authentication("the server did not accept the key file " + key_file);
    default:
        fail_authentication(last_error());
    }
}

void Session::authenticate_with_password(const std::string& password) {
    // The null user name makes libssh use the one set in the constructor; the key and agent calls
    // do the same.
    switch (authenticate(
        [&] { return ssh_userauth_password(session_.get(), nullptr, password.c_str()); })) {
    case SSH_AUTH_SUCCESS:
        return;
    case SSH_AUTH_PARTIAL:
        fail_authentication("the server asks for more than the password");
    case SSH_AUTH_DENIED:
        fail_authentication("the server did not accept the password");
    default:
        fail_authentication(last_error());
    }
}

// A default key that is missing, unreadable or needs a passphrase is passed over, as OpenSSH's
// batch mode does.
bool Session::try_key(const std::string& file) {
    struct stat st {};
    // stat() follows symbolic links, so a link to a key file counts, while a folder or a dangling
    // link is passed over.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    Key key;
    if (load_private_key(file, key) != KeyLoad::Loaded) {
        return false;
    }
    // False covers a refusal, a partial success and a lost connection alike, so the caller has to
    // check the connection before it tries another key. A time-out still throws.
    return authenticate([&] {
               return ssh_userauth_publickey(session_.get(), nullptr, key.get());
           }) == SSH_AUTH_SUCCESS;
}

void Session::authenticate_with_defaults() {
    // With the variable unset or empty the agent is skipped and the key files are tried directly.
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    if (agent && *agent && authenticate([this] {
                               return ssh_userauth_agent(session_.get(), nullptr);
                           }) == SSH_AUTH_SUCCESS) {
        return;
    }
    // Stops here rather than offering key files over a dead connection; fail_authentication() then
    // reports the loss as transient.
    if (!ssh_is_connected(session_.get())) {
        fail_authentication(last_error());
    }
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        if (try_key((options_.ssh_dir / name).string())) {
            return;
        }
        // Checked after each key, since a server may hang up after too many refused attempts.
        if (!ssh_is_connected(session_.get())) {
            fail_authentication(last_error());
        }
    }
    fail_authentication("no key file or password is set, and the server accepted neither the SSH "
                        "agent's keys nor the default keys in " +
                        options_.ssh_dir.string());
}

// Replaces the connect time-out in libssh itself, which bounds the blocking calls of SftpSession.
// Channel::open_subsystem() and write_all() are given their limits directly and do not depend on
// it.
void Session::begin_transfer_phase() {
    const long timeout = static_cast<long>(options_.stall_timeout.count());
    ssh_options_set(session_.get(), SSH_OPTIONS_TIMEOUT, &timeout);
}

// ---- Channel ------------------------------------------------------------------------------

Channel::Channel(Session& session) : session_(session), channel_(ssh_channel_new(session.get())) {
    if (!channel_) {
        throw Error("Cannot open a channel to " + session.where() + ": " + session.last_error());
    }
}

// Opens the channel, then asks for the subsystem on it; the order is fixed by the protocol. Each
// step has the full stall limit, so a slow server can take nearly twice that in total. Afterwards
// the channel carries the subsystem's raw bytes.
void Channel::open_subsystem(const std::string& name) {
    const auto limit = session_.options().stall_timeout;
    const auto silent = [&] {
        return TransientError("The server at " + session_.where() + " did not answer for " +
                              seconds_text(limit) + "; the transfer was stopped");
    };
    int rc = SSH_ERROR;
    if (!drive(
            session_.get(), &session_.waiting(),
            [this] { return ssh_channel_open_session(channel_.get()); }, SSH_AGAIN, limit, rc)) {
        throw silent();
    }
    if (rc != SSH_OK) {
        const std::string text =
            "Cannot open a channel to " + session_.where() + ": " + session_.last_error();
        // A lost connection may work on the next try, while a server that is still connected has
        // turned the channel down.
        if (!ssh_is_connected(session_.get())) {
            throw TransientError(text);
        }
        throw Error(text);
    }
    if (!drive(
            session_.get(), &session_.waiting(),
            [&] { return ssh_channel_request_subsystem(channel_.get(), name.c_str()); }, SSH_AGAIN,
            limit, rc)) {
        throw silent();
    }
    if (rc != SSH_OK) {
        throw Error("The server at " + session_.where() + " refused the " + name +
                    " subsystem: " + session_.last_error());
    }
}

void Channel::write_all(const void* data, std::size_t size, milliseconds limit,
                        const Waiting* waiting) {
    const char* p = static_cast<const char*>(data);
    Checker check(waiting);
    // Measures silence, not the whole write: with a limit of 30 seconds, a server that takes a few
    // bytes every 20 seconds never trips it.
    auto last_progress = Clock::now();
    while (size > 0) {
        // libssh takes a 32-bit length. Casting 4 GiB directly would give 0, so larger buffers go
        // in parts of at most 1 GiB.
        const auto part = static_cast<uint32_t>(std::min<std::size_t>(size, 1u << 30));
        // Non-blocking: takes what the server's window allows, possibly nothing.
        int n = ssh_channel_write(channel_.get(), p, part);
        if (n == SSH_ERROR) {
            throw TransientError("Connection to " + session_.where() +
                                 " lost: " + session_.last_error());
        }
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            last_progress = Clock::now();
            // Skips the callback as well as the wait, so a write that keeps moving never calls
            // back; the callback is reached only when the server takes nothing.
            continue;
        }
        // Taking nothing is normal while the server's window is full, so only now is it worth
        // asking whether the channel is gone.
        if (!ssh_is_connected(session_.get()) || ssh_channel_is_closed(channel_.get())) {
            throw TransientError("Connection to " + session_.where() + " closed by the server");
        }
        const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - last_progress);
        if (waited >= limit) {
            throw TransientError("The server at " + session_.where() +
                                 " stopped accepting data for " +
                                 std::to_string(limit.count() / 1000) + " seconds");
        }
        check();
        wait_on_socket(session_.get(), std::min(SLICE, limit - waited));
    }
}

std::size_t Channel::read_some(void* data, std::size_t size, std::chrono::milliseconds timeout) {
    const auto count = static_cast<uint32_t>(std::min<std::size_t>(size, 1u << 30));
    // At least 1 ms, because libssh takes a negative time-out as waiting without limit.
    const int ms = static_cast<int>(std::max<long long>(1, timeout.count()));
    int n = ssh_channel_read_timeout(channel_.get(), data, count, 0, ms);
    if (n == SSH_ERROR) {
        throw TransientError("Connection to " + session_.where() +
                             " lost: " + session_.last_error());
    }
    if (n > 0) {
        return static_cast<std::size_t>(n);
    }
    // No data can mean a quiet server or the end of the stream. Only the first may return 0;
    // otherwise a caller that reads again on 0 would loop on a finished channel.
    if (ssh_channel_is_eof(channel_.get()) || ssh_channel_is_closed(channel_.get()) ||
        !ssh_is_connected(session_.get())) {
        throw TransientError("Connection to " + session_.where() + " closed by the server");
    }
    return 0;
}

// ---- SftpSession --------------------------------------------------------------------------

SftpSession::SftpSession(Session& session) : session_(session) {
    // libssh's SFTP client only knows blocking calls, bounded by the session's time-out.
    ssh_set_blocking(session.get(), 1);
    sftp_.reset(sftp_new(session.get()));
    if (!sftp_) {
        // The destructor does not run when a constructor throws, so the session is put back into
        // non-blocking mode by hand, here and below.
        ssh_set_blocking(session.get(), 0);
        throw Error("Cannot open an SFTP channel to " + session.where() + ": " +
                    session.last_error());
    }
    if (sftp_init(sftp_.get()) != SSH_OK) {
        std::string why = session.last_error();
        ssh_set_blocking(session.get(), 0);
        throw Error("Cannot start SFTP on " + session.where() + ": " + why);
    }
}

SftpSession::~SftpSession() {
    // Before sftp_ goes: closing the channel must not wait on a stalled server.
    ssh_set_blocking(session_.get(), 0);
}

// Always throws; exists() relies on that, having no return after its call.
void SftpSession::fail(const std::string& what, const std::string& path) const {
    const int code = sftp_get_error(sftp_.get());
    std::string why;
    // SSH_FX_OK means that the server sent no failing status, so the reason, if there is one, lies
    // in the session's error text.
    if (!ssh_is_connected(session_.get()) || code == SSH_FX_OK) {
        why = session_.last_error();
    } else {
        why = sftp_status_text(static_cast<std::uint32_t>(code));
    }
    throw Error(what + " '" + path + "' on " + session_.where() + ": " + why);
}

bool SftpSession::exists(const std::string& path) {
    // sftp_stat() follows links, so a link whose target is missing counts as not existing.
    if (Attributes(sftp_stat(sftp_.get(), path.c_str()))) {
        return true;
    }
    // Only a clear "no such file" gives false. Other answers, such as a denied permission, throw,
    // so that a path that could not be checked is not taken for a free one.
    if (ssh_is_connected(session_.get()) && sftp_get_error(sftp_.get()) == SSH_FX_NO_SUCH_FILE) {
        return false;
    }
    fail("Cannot look up", path);
}

void SftpSession::mkdir(const std::string& path) {
    // The server's umask decides the final mode, as for any folder made there.
    if (sftp_mkdir(sftp_.get(), path.c_str(), 0777) != 0) {
        fail("Cannot create the folder", path);
    }
}

std::vector<DirEntry> SftpSession::list_dir(const std::string& path) {
    const Dir dir(sftp_opendir(sftp_.get(), path.c_str()));
    if (!dir) {
        fail("Cannot list the folder", path);
    }
    std::vector<DirEntry> entries;
    // Each entry is freed at the end of its turn. The names are passed on unfiltered, so "." and
    // ".." appear if the server sends them.
    while (const Attributes a{sftp_readdir(sftp_.get(), dir.get())}) {
        entries.push_back({a->name ? a->name : "", a->size});
    }
    // sftp_readdir() returns null at the end and on failure alike; without this check a listing
    // cut short would pass for a complete one.
    if (!sftp_dir_eof(dir.get())) {
        fail("Cannot list the folder", path);
    }
    return entries;
}

} // namespace morvak::ssh
