#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvak::fs {
class SourceState;
}

namespace morvak::sftp {

// The byte stream of an SFTP subsystem channel; an interface so that tests can play the server.
class Stream {
public:
    virtual ~Stream() = default;
    // Writes everything or throws morvak::Error, also when the server took nothing for `limit`.
    // `waiting`, when set, is called about twice a second while the server takes nothing, and
    // may throw to stop the write.
    virtual void write_all(const void* data, std::size_t size, std::chrono::milliseconds limit,
                           const std::function<void()>* waiting) = 0;
    // Up to `size` bytes; 0 when nothing arrived within `timeout`. Throws morvak::Error when the
    // stream ended or failed.
    virtual std::size_t read_some(void* data, std::size_t size,
                                  std::chrono::milliseconds timeout) = 0;
};

struct WriterOptions {
    // Requests in flight, and their size, for servers that state no larger write limit.
    std::size_t chunk = 64 * 1024;
    std::size_t window = 32;
    // For servers whose limits@openssh.com reply allows writes this large. OpenSSH's server
    // allows 255 KiB and drops the connection on 256 KiB.
    std::size_t large_chunk = 255 * 1024;
    std::size_t large_window = 8;
    // A server that answers nothing for this long fails the transfer.
    std::chrono::milliseconds stall{30000};
    // Use posix-rename@openssh.com where the server offers it; off, the plain rename is used.
    bool posix_rename = true;
    // Called about twice a second while anything waits for the server (a reply, room to write);
    // may throw to stop the transfer, so that a cancel does not wait for a slow or silent server.
    std::function<void()> waiting;
};

// Bytes of the file that the server has confirmed so far. May throw to stop the transfer.
using AckCallback = std::function<void(std::uint64_t acknowledged)>;

// Where an upload through a temporary file stands, kept by the caller across connections so that
// a new one goes on where the lost one stopped.
struct Resume {
    // The temporary file, once created; empty before.
    std::string temp;
    // Bytes from its start that the server confirmed without a gap (writes are in flight several
    // at a time, and a later one may land while an earlier one is lost).
    std::uint64_t confirmed = 0;
    // The local file as the first connection found it; a change since fails the upload.
    std::shared_ptr<const fs::SourceState> source;
    // Set for a temporary file that an earlier process left: when it is gone, the upload starts
    // afresh instead of failing.
    bool start_if_gone = false;
    // Asked after a cancel: true leaves the temporary file for a later run (a stop at quit).
    std::function<bool()> keep_if_cancelled;
    // With start_if_gone, when the earlier process began (seconds since the epoch): a temporary
    // file gone and the destination holding a regular file of the local file's size, written
    // since then, is that process's upload, renamed before it could record its end: nothing is
    // sent again.
    std::int64_t earlier_start = 0;
};

// Writes files over SFTP version 3 with many WRITE requests in flight; libssh's own sftp_write
// waits for each reply, which leaves a link with any delay mostly idle.
class PipelinedWriter {
public:
    // `where` names the server in messages ("host:port").
    PipelinedWriter(Stream& stream, std::string where, WriterOptions options = {});

    // Version exchange, and the server's limits where it offers them. Throws morvak::Error.
    void start();

    // Replaces WriterOptions::waiting, for a writer that serves one upload after another.
    void set_waiting(std::function<void()> waiting) { options_.waiting = std::move(waiting); }

    // Creates the folder `path` unless something is there already (a link to a folder counts).
    // Its parent is not created. Throws morvak::Error.
    void make_folder(const std::string& path);

    // Creates `remote_path` anew (truncating an existing file) and streams `local_path` into it.
    // `on_ack` first reports 0 once the remote file is open, then every confirmed write. Returns
    // the bytes written. A local file that changes meanwhile fails it with morvak::FileChanged.
    // Throws morvak::Error, or whatever `on_ack` throws.
    std::uint64_t put(const std::string& local_path, const std::string& remote_path,
                      const AckCallback& on_ack);

    // As put(), but writes a new file under a hidden temporary name in the folder of
    // `remote_path` and renames it over `remote_path` only once the server has confirmed every
    // write and the close. `remote_path` is therefore never a partial file, and a symbolic link
    // there is replaced, not written through. On failure, a changed local file included, the
    // temporary file is removed while the connection allows. Throws morvak::Error, or whatever
    // `on_ack` throws.
    std::uint64_t put_replacing(const std::string& local_path, const std::string& remote_path,
                                const AckCallback& on_ack);

    // As put_replacing(), but an existing `remote_path` is kept: the plain rename, which fails
    // on an existing target, and morvak::NameTaken when the target is found there afterwards.
    std::uint64_t put_new(const std::string& local_path, const std::string& remote_path,
                          const AckCallback& on_ack);

    // As put_replacing() (`replace`) or put_new(), going on from `resume`: when it names a
    // temporary file an earlier connection wrote, that file is opened again and written from the
    // smaller of its size and the bytes confirmed, the local file read from there. A transient
    // failure (morvak::TransientError) leaves the temporary file for the next connection and
    // `resume` saying how far it got; any other failure removes it as put_replacing() does.
    std::uint64_t put_resuming(const std::string& local_path, const std::string& remote_path,
                               const AckCallback& on_ack, bool replace, Resume& resume);

    // Removes a temporary file left by put_resuming(), within the cleanup limit; never throws.
    void remove_quietly(const std::string& remote_path) { discard_quietly({}, remote_path); }

    std::size_t chunk_size() const { return chunk_; }
    std::size_t window() const { return window_; }
    // Whether the server offered posix-rename@openssh.com (known after start()).
    bool has_posix_rename() const { return has_posix_rename_; }

private:
    struct Packet {
        std::uint8_t type = 0;
        std::string body; // after the type byte
    };
    void send_packet(std::uint8_t type, const std::string& body) {
        send_packet(type, body, options_.stall, &options_.waiting);
    }
    void send_packet(std::uint8_t type, const std::string& body, std::chrono::milliseconds limit,
                     const std::function<void()>* waiting);
    // `waiting`, when given, is called between short waits for data.
    Packet receive_packet(std::chrono::milliseconds stall,
                          const std::function<void()>* waiting = nullptr);
    Packet receive_packet() { return receive_packet(options_.stall, &options_.waiting); }

    // `shown` is the path that messages name.
    std::string open_remote(const std::string& remote_path, std::uint32_t flags,
                            const std::string& shown);
    // Fails with FileChanged, before the file is closed, when `fd` does not give exactly what
    // `source` found in it.
    // Writes from `start` (where `fd` is positioned), keeping `confirmed`, when given, at the
    // bytes confirmed without a gap.
    std::uint64_t write_from(int fd, const fs::SourceState& source, const std::string& local_path,
                             const std::string& handle, const std::string& remote_path,
                             const AckCallback& on_ack, std::uint64_t start = 0,
                             std::uint64_t* confirmed = nullptr);
    // The size of the regular file `path` (LSTAT); absent when there is none or no size is given.
    // `mtime`, when given, receives its modification time (0 when the server gives none).
    std::optional<std::uint64_t> remote_size(const std::string& path,
                                             std::int64_t* mtime = nullptr);
    void close_remote(const std::string& handle, const std::string& remote_path);
    // Sends a request and returns the status code of its reply; throws on any other reply.
    std::uint32_t request_status(std::uint8_t type, const std::string& args, std::string& message);
    void rename_over(const std::string& from, const std::string& to);
    void rename_keeping(const std::string& from, const std::string& to);
    // STAT or LSTAT (`type`) of `path`: true when the server gave its attributes, else false
    // with the status it answered instead.
    bool look_up(std::uint8_t type, const std::string& path, std::uint32_t& code,
                 std::string& message);
    bool exists_remote(const std::string& path);
    std::uint64_t put_through_temp(const std::string& local_path, const std::string& remote_path,
                                   const AckCallback& on_ack, bool replace,
                                   Resume* resume = nullptr);
    void discard_quietly(const std::string& handle, const std::string& remote_path);

    Stream& stream_;
    std::string where_;
    WriterOptions options_;
    std::size_t chunk_;
    std::size_t window_;
    std::uint32_t next_id_ = 1;
    std::string inbox_;
    bool has_posix_rename_ = false;
};

} // namespace morvak::sftp
