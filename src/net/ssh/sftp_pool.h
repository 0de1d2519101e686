#pragma once

// SFTP connections kept logged in between uploads: the next file of the same login goes over one
// that is already open instead of a new key exchange and login.

#include "net/idle_pool.h"
#include "net/ssh/sftp_writer.h"
#include "net/ssh/ssh.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace morvak::ssh {

// A logged-in connection with SFTP started on its channel.
struct SftpConnection {
    std::unique_ptr<Session> session;
    std::unique_ptr<Channel> channel;
    std::unique_ptr<sftp::Stream> stream;
    std::unique_ptr<sftp::PipelinedWriter> writer;

    SftpConnection() = default;
    ~SftpConnection();
    SftpConnection(const SftpConnection&) = delete;
    SftpConnection& operator=(const SftpConnection&) = delete;

    // False when the server has shown that it closed the connection while it was idle (what the
    // socket holds is read, without waiting), or sent something nobody asked for.
    bool looks_open();
    // Heard by every wait for the server; empty while the connection is idle, as the upload that
    // set it may be gone.
    void set_waiting(const Waiting& waiting);
};

// Everything that decides which login a connection is.
struct LoginId {
    std::string host;
    int port = 22;
    std::string user;
    std::string key_file;
    std::string password;
    std::filesystem::path ssh_dir;
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds stall_timeout{30};
};

// The pool's key for a login. The password enters only as an HMAC under a key made at random for
// this process, so that no pool holds it in clear, nor anything that tells it without that key.
std::string login_key(const LoginId& login);

using SftpPool = net::IdlePool<SftpConnection>;

// The process's idle connections; each closes after 60 s unused, and all at quit.
SftpPool& sftp_pool();

// One upload's use of a connection: it goes back to the pool only when kept, after the upload
// ended cleanly; otherwise it is closed, as its state is not known.
class SftpLease {
public:
    SftpLease(std::string key, std::unique_ptr<SftpConnection> connection)
        : key_(std::move(key)), connection_(std::move(connection)) {}
    ~SftpLease();
    SftpLease(SftpLease&&) = default;
    SftpLease& operator=(SftpLease&&) = delete;
    SftpLease(const SftpLease&) = delete;

    Session& session() { return *connection_->session; }
    sftp::PipelinedWriter& writer() { return *connection_->writer; }
    void keep() { kept_ = true; }

private:
    std::string key_;
    std::unique_ptr<SftpConnection> connection_;
    bool kept_ = false;
};

} // namespace morvak::ssh
