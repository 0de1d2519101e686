#include "net/ssh/sftp_backend.h"

#include "net/ssh/sftp_writer.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <thread>

namespace morvak {

namespace {

// How long the removal of a temporary file waits between attempts to reach the server.
constexpr std::chrono::milliseconds CLEANUP_PAUSE{500};

bool is_existing_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The SFTP subsystem channel as the pipelined writer reads and writes it.
class ChannelStream : public sftp::Stream {
public:
    explicit ChannelStream(ssh::Channel& channel) : channel_(channel) {}
    void write_all(const void* data, std::size_t size, std::chrono::milliseconds limit,
                   const std::function<void()>* waiting) override {
        channel_.write_all(data, size, limit, waiting);
    }
    std::size_t read_some(void* data, std::size_t size,
                          std::chrono::milliseconds timeout) override {
        return channel_.read_some(data, size, timeout);
    }

private:
    ssh::Channel& channel_;
};

} // namespace

SFTPBackend::SFTPBackend(const SftpSettings& settings)
    : host_(settings.host), port_(settings.port), username_(settings.username),
      password_(settings.password), key_file_(settings.key_file),
      remote_path_(settings.remote_path), base_url_(settings.base_url) {
    while (!base_url_.empty() && base_url_.back() == '/') {
        base_url_.pop_back();
    }
}

void SFTPBackend::set_timeouts(std::chrono::seconds connect, std::chrono::seconds stall) {
    connect_timeout_ = connect;
    stall_timeout_ = stall;
}

std::unique_ptr<ssh::Session>
SFTPBackend::open_connection(ssh::Waiting waiting,
                             std::optional<std::chrono::seconds> connect_timeout) {
    ssh::ConnectOptions options;
    options.host = host_;
    options.port = port_;
    options.user = username_;
    options.ssh_dir = fs::home_dir() / ".ssh";
    options.connect_timeout = connect_timeout.value_or(connect_timeout_);
    options.stall_timeout = stall_timeout_;

    auto session = std::make_unique<ssh::Session>(options);
    session->set_waiting(std::move(waiting));
    session->connect();
    // Before any credential is offered, so that a changed server learns nothing.
    session->verify_host_key();
    // The key file is taken as written: "~" is not expanded, and a missing file is passed over.
    if (is_existing_file(key_file_)) {
        session->authenticate_with_key_file(key_file_);
    } else if (!password_.empty()) {
        session->authenticate_with_password(password_);
    } else {
        session->authenticate_with_defaults();
    }
    session->begin_transfer_phase();
    return session;
}

ssh::LoginId SFTPBackend::login_id() const {
    ssh::LoginId id;
    id.host = host_;
    id.port = port_;
    id.user = username_;
    id.key_file = key_file_;
    id.password = password_;
    id.ssh_dir = fs::home_dir() / ".ssh";
    id.connect_timeout = connect_timeout_;
    id.stall_timeout = stall_timeout_;
    return id;
}

ssh::SftpLease SFTPBackend::lease_connection(const ssh::Waiting& waiting) {
    const std::string key = ssh::login_key(login_id());
    // One that the server closed while idle is replaced once, by a new one, before any of the
    // file has been sent: so nothing goes twice and no upload fails for it.
    if (auto pooled = ssh::sftp_pool().take(key); pooled && pooled->looks_open()) {
        pooled->set_waiting(waiting);
        try {
            // The folder may have gone since; this is also the first exchange, where a
            // connection lost without a word shows.
            pooled->writer->make_folder(remote_path_);
            return {key, std::move(pooled)};
        } catch (const TransientError&) {
        }
    }
    auto fresh = open_sftp(waiting);
    fresh->writer->make_folder(remote_path_);
    return {key, std::move(fresh)};
}

std::unique_ptr<ssh::SftpConnection>
SFTPBackend::open_sftp(const ssh::Waiting& waiting,
                       std::optional<std::chrono::seconds> connect_timeout) {
    auto sftp = std::make_unique<ssh::SftpConnection>();
    sftp->session = open_connection(waiting, connect_timeout);
    // Everything runs through the pipelined writer's channel, whose waits all hear `waiting`.
    sftp->channel = std::make_unique<ssh::Channel>(*sftp->session);
    sftp->channel->open_subsystem("sftp");
    sftp->stream = std::make_unique<ChannelStream>(*sftp->channel);
    sftp::WriterOptions options;
    options.stall = stall_timeout_;
    options.waiting = waiting;
    sftp->writer =
        std::make_unique<sftp::PipelinedWriter>(*sftp->stream, sftp->session->where(), options);
    sftp->writer->start();
    return sftp;
}

std::string SFTPBackend::store(const std::string& local_path, const std::string& remote_filename,
                               const ProgressCallback& progress_callback, bool replace) {
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) {
        throw Error("Cannot read '" + local_path + "': " + fs::errno_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw Error("Cannot read '" + local_path + "': " + fs::errno_text(EISDIR));
    }
    const std::string remote_file = remote_path_ + "/" + remote_filename;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t last_ack = 0;
    // A cancel reaches the upload at every wait for the server, from the connect to the rename.
    const auto waiting = [&] {
        if (progress_callback) {
            progress_callback(last_ack, size);
        }
    };
    // Kept across connections: a lost one leaves its temporary file for the next to go on with.
    sftp::Resume resume;
    // The temporary file the record names, so that a later process goes on with it too.
    std::string noted;
    if (const auto earlier = resume_ ? resume_->earlier() : std::nullopt;
        earlier && !earlier->temp.empty()) {
        resume.temp = earlier->temp;
        noted = earlier->temp;
        // The server applies the writes of one handle in order, so the file it holds is the
        // start of ours, as long as it is (the record was kept for this size and time).
        resume.confirmed = size;
        resume.source = std::make_shared<const fs::SourceState>(st);
        resume.start_if_gone = true;
        resume.earlier_start = earlier->started;
    }
    const auto note_temp = [&] {
        if (resume_ && resume.temp != noted) {
            noted = resume.temp;
            if (noted.empty()) {
                resume_->forget();
            } else {
                resume_->note(PartialUpload{{}, 0, {}, noted});
            }
        }
    };
    const auto on_ack = [&](std::uint64_t acknowledged) {
        note_temp();
        // A new connection may send again what the lost one had sent out of order.
        last_ack = std::max(last_ack, acknowledged);
        if (progress_callback) {
            progress_callback(last_ack, size);
        }
    };
    const bool retrying = retry_ && retry_->retries();
    // Through a temporary file kept across failures, where a retry or a later run goes on.
    const bool resuming = retrying || resume_;
    // At quit, the temporary file that the record names stays for the next run to go on with.
    resume.keep_if_cancelled = [&] {
        return resume_ && resume_->keeps_partial_on_cancel();
    };
    const auto kept_for_later = [&] {
        note_temp();
        return !resume.temp.empty() && resume.temp == noted && resume.keep_if_cancelled();
    };
    const auto remove_temp = [&](std::chrono::milliseconds limit) {
        if (remove_partial(resume.temp, limit)) {
            resume.temp.clear();
            note_temp();
        }
    };
    for (;;) {
        try {
            auto lease = lease_connection(waiting);
            if (retry_) {
                retry_->recovered();
            }
            sftp::PipelinedWriter& writer = lease.writer();
            if (!resuming) {
                if (replace) {
                    writer.put_replacing(local_path, remote_file, on_ack);
                } else {
                    writer.put_new(local_path, remote_file, on_ack);
                }
            } else {
                writer.put_resuming(local_path, remote_file, on_ack, replace, resume);
                note_temp();
            }
            lease.keep();
            return link_for(remote_filename);
        } catch (const TransientError& e) {
            if (!retrying) {
                remove_temp(CLEANUP_LIMIT);
                throw;
            }
            try {
                retry_->wait_after(e);
            } catch (const Cancelled&) {
                if (!kept_for_later()) {
                    remove_temp(CLEANUP_LIMIT);
                }
                throw;
            } catch (...) {
                // The server may come back just after the upload stopped waiting for it.
                remove_temp(FAILED_UPLOAD_CLEANUP_LIMIT);
                throw;
            }
        } catch (const Cancelled&) {
            if (!kept_for_later() && !resume.temp.empty()) {
                remove_temp(CLEANUP_LIMIT);
            }
            throw;
        } catch (...) {
            // Failures that are not transient removed the temporary file where the connection
            // allowed; a connection that could not be made has none to remove.
            note_temp();
            if (!resume.temp.empty()) {
                remove_temp(CLEANUP_LIMIT);
            }
            throw;
        }
    }
}

bool SFTPBackend::remove_partial(const std::string& temp, std::chrono::milliseconds limit) {
    if (temp.empty()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
            deadline - std::chrono::steady_clock::now());
        try {
            open_sftp({}, std::max(std::chrono::seconds(1), left))->writer->remove_quietly(temp);
            return true;
        } catch (const TransientError&) {
            if (std::chrono::steady_clock::now() + CLEANUP_PAUSE >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(CLEANUP_PAUSE);
        } catch (...) {
            return false;
        }
    }
}

void SFTPBackend::discard_partial(const std::string&, const PartialUpload& partial) {
    if (partial.temp.empty()) {
        return;
    }
    // Only a hidden temporary file in the configured folder: a record edited by hand must not
    // name any other file to remove.
    std::string folder = remote_path_;
    while (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    folder += "/";
    std::string name = partial.temp.substr(std::min(partial.temp.size(), folder.size()));
    while (!name.empty() && name.front() == '/') {
        name.erase(0, 1);
    }
    if (partial.temp.rfind(folder, 0) != 0 || name.size() < 2 || name.front() != '.' ||
        name.find('/') != std::string::npos) {
        throw Error("The partial upload '" + partial.temp + "' is not in " + remote_path_);
    }
    open_sftp({})->writer->remove_quietly(partial.temp);
}

std::string SFTPBackend::link_for(const std::string& remote_filename) const {
    if (!base_url_.empty()) {
        return base_url_ + "/" + text::link_path_encode(remote_filename);
    }
    // The port belongs to the server's address: without it the link would name whatever answers
    // on the standard port. An IPv6 address is bracketed so that its colons stay the address's.
    std::string authority =
        host_.find(':') != std::string::npos && host_.front() != '[' ? "[" + host_ + "]" : host_;
    if (port_ != 22) {
        authority += ":" + std::to_string(port_);
    }
    return "sftp://" + authority + remote_path_ + "/" + text::link_path_encode(remote_filename);
}

ResultPair SFTPBackend::test_connection() {
    if (host_.empty()) {
        return {false, "No host configured"};
    }
    try {
        const auto session = open_connection();
        ssh::SftpSession(*session).list_dir(remote_path_);
    } catch (const std::exception& e) {
        return {false, std::string("Connection failed: ") + e.what()};
    } catch (...) {
        return {false, "Connection failed: unknown error"};
    }
    return {true, "Connected to " + host_ + ":" + std::to_string(port_)};
}

} // namespace morvak
