#pragma once

#include "backends/base.h"
#include "net/ssh/sftp_pool.h"
#include "net/ssh/ssh.h"
#include "store/backend_settings.h"

#include <chrono>
#include <memory>
#include <optional>

namespace morvak {

// Uploads over SSH into a folder on a server, usually one that a web server publishes.
class SFTPBackend : public UploadBackend {
public:
    // Opens no connection.
    explicit SFTPBackend(const SftpSettings& settings);

    ResultPair test_connection() override;
    std::string get_name() const override { return "SFTP"; }
    bool can_resume() const override { return true; }
    void discard_partial(const std::string& remote_filename, const PartialUpload& partial) override;

    // The link to a file uploaded as `remote_filename`: under the base URL, else
    // sftp://HOST[:PORT]/PATH with the port when it is not 22.
    std::string link_for(const std::string& remote_filename) const;

    // The 15-second connect and 30-second stall limits; tests change them.
    void set_timeouts(std::chrono::seconds connect, std::chrono::seconds stall);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    const std::string& key_file() const { return key_file_; }
    const std::string& remote_path() const { return remote_path_; }
    const std::string& base_url() const { return base_url_; }

private:
    std::string store(const std::string& local_path, const std::string& remote_filename,
                      const ProgressCallback& progress_callback, bool replace) override;
    // Connected and authenticated; `waiting` is heard while the server is slow to answer.
    // `connect_timeout`, when given, replaces the configured one.
    std::unique_ptr<ssh::Session>
    open_connection(ssh::Waiting waiting = {},
                    std::optional<std::chrono::seconds> connect_timeout = std::nullopt);
    // A connection for one upload with its remote folder made: an idle one of this login, else
    // a new one (its host key checked as always).
    ssh::SftpLease lease_connection(const ssh::Waiting& waiting);
    // A new connection with SFTP started on its channel.
    std::unique_ptr<ssh::SftpConnection>
    open_sftp(const ssh::Waiting& waiting,
              std::optional<std::chrono::seconds> connect_timeout = std::nullopt);
    ssh::LoginId login_id() const;
    // Removes the temporary file of an upload that ended without it, through a new connection,
    // trying for at most `limit`; never throws. False when the server could not be reached.
    bool remove_partial(const std::string& temp, std::chrono::milliseconds limit);

    std::string host_;
    int port_ = 22;
    std::string username_;
    std::string password_;
    std::string key_file_;
    std::string remote_path_;
    std::string base_url_;
    std::chrono::seconds connect_timeout_{15};
    std::chrono::seconds stall_timeout_{30};
};

} // namespace morvak
