#pragma once

#include "platform/c_ptr.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <string>
#include <vector>

namespace morvak::ssh {

// Where and as whom to connect. Nothing else (no OpenSSH configuration file) has a say.
struct ConnectOptions {
    std::string host;
    int port = 22;
    std::string user;
    // Holds known_hosts and the default keys; normally ~/.ssh of fs::home_dir().
    std::filesystem::path ssh_dir;
    // Bounds each step of connecting (TCP connect, key exchange, each authentication reply).
    std::chrono::seconds connect_timeout{15};
    // Bounds any wait once connected: a transfer that makes no progress for this long fails.
    std::chrono::seconds stall_timeout{30};
};

// Called about twice a second while a call waits for the server; may throw (morvak::Cancelled)
// to stop the wait.
using Waiting = std::function<void()>;

// Readable text for an SFTP status code ("No such file", "Permission denied", ...).
std::string sftp_status_text(std::uint32_t code);

// SFTP status codes of protocol version 3.
inline constexpr std::uint32_t FX_OK = 0;
inline constexpr std::uint32_t FX_EOF = 1;
inline constexpr std::uint32_t FX_NO_SUCH_FILE = 2;

// One SSH connection. Closed and freed by the destructor, which does not wait for the server.
//
// Once connect() starts, the connection runs in libssh's non-blocking mode and every call below
// waits in short slices, so that the Waiting callback is heard while the server is silent; only
// SftpSession switches back to blocking calls for its own life.
class Session {
public:
    explicit Session(ConnectOptions options); // configures only; no network traffic
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // TCP connect and key exchange. Throws morvak::Error.
    void connect();

    // Checks the server's key against ssh_dir/known_hosts; records an unknown host there and
    // refuses a host whose key changed. Call after connect() and before authenticating.
    void verify_host_key();

    // Public key authentication with one key file. A passphrase-protected key is refused with
    // a message, as there is no one to ask for its passphrase.
    void authenticate_with_key_file(const std::string& key_file);
    void authenticate_with_password(const std::string& password);
    // The SSH agent, then id_ed25519, id_ecdsa and id_rsa from ssh_dir.
    void authenticate_with_defaults();

    // Switches from the connect time-out to the stall time-out for the work that follows.
    void begin_transfer_phase();

    // Heard while connecting, authenticating and opening channels.
    void set_waiting(Waiting waiting) { waiting_ = std::move(waiting); }
    const Waiting& waiting() const { return waiting_; }

    const ConnectOptions& options() const { return options_; }
    ssh_session_struct* get() const { return session_.get(); }
    // libssh's text for the last error on this session.
    std::string last_error() const;
    // "host:port" as the messages show it.
    std::string where() const;

private:
    [[noreturn]] void fail_authentication(const std::string& why) const;
    bool try_key(const std::string& file);
    // Runs one authentication call to its end within the connect time-out.
    int authenticate(const std::function<int()>& call);

    ConnectOptions options_;
    c_ptr<ssh_session_struct, ssh_free> session_;
    bool connected_ = false;
    Waiting waiting_;
};

// A session channel on a connection. Closed and freed when it goes.
class Channel {
public:
    explicit Channel(Session& session);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Opens the channel and starts a subsystem on it ("sftp"). Throws morvak::Error.
    void open_subsystem(const std::string& name);

    // Writes everything or throws, also when the server took nothing for `limit`. `waiting`,
    // when set, is called about twice a second while the server takes nothing.
    void write_all(const void* data, std::size_t size, std::chrono::milliseconds limit,
                   const Waiting* waiting);
    // Up to `size` bytes; 0 when nothing arrived within `timeout`. Throws when the peer closed
    // the channel or the connection failed.
    std::size_t read_some(void* data, std::size_t size, std::chrono::milliseconds timeout);

    ssh_channel_struct* get() const { return channel_.get(); }

private:
    Session& session_;
    c_ptr<ssh_channel_struct, ssh_channel_free> channel_;
};

struct DirEntry {
    std::string name;
    std::uint64_t size = 0;
};

// libssh's SFTP client on its own channel of a connection. Freed (channel closed) by the
// destructor; must not outlive its Session.
class SftpSession {
public:
    explicit SftpSession(Session& session); // opens and initialises; throws morvak::Error
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // True when `path` exists, false when the server says there is no such file; any other
    // failure throws.
    bool exists(const std::string& path);
    void mkdir(const std::string& path);
    std::vector<DirEntry> list_dir(const std::string& path);

private:
    [[noreturn]] void fail(const std::string& what, const std::string& path) const;

    Session& session_;
    c_ptr<sftp_session_struct, sftp_free> sftp_;
};

} // namespace morvak::ssh
