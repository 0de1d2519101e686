/*
 * Speaks the client side of SFTP version 3 over a byte stream: requests go out as length-prefixed
 * packets, and replies are cut from an inbox that persists between calls. start() has to run
 * first, as it agrees on the version and settles the chunk and window sizes used by uploads. An
 * upload opens a remote file, streams the local one through a window of unanswered WRITEs and
 * closes the handle; except in put(), it then renames a temporary file to the final name. Outside
 * write_from() and discard_quietly() a single request is outstanding at a time, so the next packet
 * has to be its answer. put_through_temp() decides from the type of an exception whether the
 * temporary file is removed or left for another connection.
 */
#include "net/ssh/sftp_writer.h"

#include "net/ssh/ssh.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/fs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morvak::sftp {

namespace {

// SFTP version 3 message types.
constexpr std::uint8_t FXP_INIT = 1;
constexpr std::uint8_t FXP_VERSION = 2;
constexpr std::uint8_t FXP_OPEN = 3;
constexpr std::uint8_t FXP_CLOSE = 4;
constexpr std::uint8_t FXP_WRITE = 6;
// LSTAT describes a link itself and STAT what the link leads to: exists_remote() and remote_size()
// need the first, make_folder() the second.
constexpr std::uint8_t FXP_LSTAT = 7;
constexpr std::uint8_t FXP_REMOVE = 13;
constexpr std::uint8_t FXP_MKDIR = 14;
constexpr std::uint8_t FXP_STAT = 17;
constexpr std::uint8_t FXP_RENAME = 18;
constexpr std::uint8_t FXP_STATUS = 101;
constexpr std::uint8_t FXP_HANDLE = 102;
constexpr std::uint8_t FXP_ATTRS = 105;
constexpr std::uint8_t FXP_EXTENDED = 200;
constexpr std::uint8_t FXP_EXTENDED_REPLY = 201;

// CREAT with TRUNC empties a file that exists, CREAT with EXCL refuses one, and WRITE alone opens
// only what is already there; put_through_temp() depends on the last two.
constexpr std::uint32_t FXF_WRITE = 0x02;
constexpr std::uint32_t FXF_CREAT = 0x08;
constexpr std::uint32_t FXF_TRUNC = 0x10;
constexpr std::uint32_t FXF_EXCL = 0x20;

// How often WriterOptions::waiting is called while nothing arrives.
constexpr std::chrono::milliseconds WAITING_CHECK{500};

// Replies are small; anything larger is a broken or hostile server.
constexpr std::uint32_t MAX_REPLY = 1 << 20;
// Checked in open_remote(), because the handle is repeated in the header of each WRITE.
constexpr std::size_t MAX_HANDLE = 256;

// Big-endian, as SFTP has it: 0x00000102 goes out as the bytes 00 00 01 02, whatever the byte
// order of this machine.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

// A four-byte length and then the raw bytes, with no terminator, so paths and handles may hold any
// byte: "abc" becomes 00 00 00 03 61 62 63.
void put_string(std::string& out, const std::string& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

// Reads the fields of one reply; a reply that ends early is malformed.
class Fields {
public:
    // Holds references to both strings, so the packet being read must outlive this object.
    Fields(const std::string& body, const std::string& where) : body_(body), where_(where) {}

    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | static_cast<unsigned char>(body_[pos_++]);
        }
        return v;
    }
    std::uint64_t u64() {
        // The high half is read in a statement of its own: inside one expression the order of the
        // two u32() calls would not be fixed, and the halves could swap.
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string str() {
        const std::uint32_t n = u32();
        // The length comes from the server, so it is checked against what is left before any byte
        // is taken.
        need(n);
        std::string s = body_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    bool done() const { return pos_ >= body_.size(); }

private:
    void need(std::size_t n) const {
        // Subtracting cannot wrap, because pos_ moves only after this check has passed and so
        // stays within the body; adding a server's n to pos_ would lack that guarantee where
        // size_t is narrow.
        if (body_.size() - pos_ < n) {
            throw Error("The server at " + where_ + " sent a malformed SFTP reply");
        }
    }
    const std::string& body_;
    const std::string& where_;
    std::size_t pos_ = 0;
};

// A server's message is outside text: keep it to one short printable line.
std::string printable(const std::string& s) {
    std::string out;
    // The cut at 200 bytes comes first, and each control byte, a newline included, turns into a
    // space.
    for (unsigned char c : s.substr(0, 200)) {
        out.push_back(std::iscntrl(c) ? ' ' : static_cast<char>(c));
    }
    // A message of nothing but blanks comes out empty, which describe_status() treats as no
    // message at all.
    const auto end = out.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : out.substr(0, end + 1);
}

bool same_words(const std::string& a, const std::string& b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The casts matter too: tolower() is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The status text, with the server's own message when it says more than the code does.
std::string describe_status(std::uint32_t code, const std::string& message) {
    std::string text = ssh::sftp_status_text(code);
    // Stock wordings that only repeat the code. A message of "failure" matches one of them in any
    // case and is dropped, while "Disk full" is appended in brackets.
    static const std::array<const char*, 9> plain = {
        "Success",     "End of file",   "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    const std::string msg = printable(message);
    if (msg.empty() || same_words(msg, text) ||
        std::any_of(plain.begin(), plain.end(),
                    [&](const char* p) { return same_words(msg, p); })) {
        return text;
    }
    return text + " (" + msg + ")";
}

struct Status {
    std::uint32_t id = 0;
    std::uint32_t code = 0;
    std::string message;
};

// Takes the body of a STATUS packet, without the type byte that receive_packet() has split off;
// callers check the type first.
Status parse_status(const std::string& body, const std::string& where) {
    Fields f(body, where);
    Status s;
    s.id = f.u32();
    s.code = f.u32();
    // Version 3 servers add a message and a language tag; very old ones may not.
    if (!f.done()) {
        // The language tag after the message is left unread.
        s.message = f.str();
    }
    return s;
}

using Fd = fs::UniqueFd;

// Fills `size` bytes unless the file ends first; returns how many were read.
std::size_t read_full(int fd, char* buf, std::size_t size, const std::string& path) {
    // read() may return less than was asked before the end of the file, hence the loop.
    // write_from() relies on this: a count below `size` means that the file has ended.
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error("Cannot read '" + path + "': " + fs::errno_text(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace

// These sizes hold until start() hears the server's limits. The window is at least 1, since with 0
// write_from() would send nothing and finish as if the file were empty.
PipelinedWriter::PipelinedWriter(Stream& stream, std::string where, WriterOptions options)
    : stream_(stream), where_(std::move(where)), options_(options), chunk_(options.chunk),
      window_(std::max<std::size_t>(1, options.window)) {}

void PipelinedWriter::send_packet(std::uint8_t type, const std::string& body,
                                  std::chrono::milliseconds limit,
                                  const std::function<void()>* waiting) {
    std::string packet;
    // The length counts the type byte and the body but not itself: a 4-byte body gives a length of
    // 5 and 9 bytes on the wire.
    put_u32(packet, static_cast<std::uint32_t>(body.size() + 1));
    packet.push_back(static_cast<char>(type));
    packet += body;
    stream_.write_all(packet.data(), packet.size(), limit, waiting);
}

// Returns the next whole packet, whichever request it answers; matching the id is left to the
// caller. Bytes beyond that packet stay in inbox_ for the next call, so one read may serve several
// calls.
PipelinedWriter::Packet PipelinedWriter::receive_packet(std::chrono::milliseconds stall,
                                                        const std::function<void()>* waiting) {
    const bool check_in = waiting && *waiting;
    auto last_check = std::chrono::steady_clock::now();
    // The stall limit runs from the last bytes that arrived, not from the start of the packet, so
    // a slow server that keeps sending is not given up.
    auto last_data = std::chrono::steady_clock::now();
    std::array<char, 16384> buf{};
    for (;;) {
        if (inbox_.size() >= 4) {
            std::uint32_t len = 0;
            for (int i = 0; i < 4; ++i) {
                len = (len << 8) | static_cast<unsigned char>(inbox_[i]);
            }
            // A length of 0 would leave no room for the type byte, and len - 1 below would wrap.
            // The upper bound keeps a false length from growing the inbox without end.
            if (len == 0 || len > MAX_REPLY) {
                throw Error("The server at " + where_ + " sent a malformed SFTP reply");
            }
            if (inbox_.size() >= 4 + static_cast<std::size_t>(len)) {
                Packet p;
                p.type = static_cast<std::uint8_t>(inbox_[4]);
                // With len 5 the type is at index 4, the body is the 4 bytes from index 5, and 9
                // bytes leave the inbox.
                p.body = inbox_.substr(5, len - 1);
                inbox_.erase(0, 4 + static_cast<std::size_t>(len));
                return p;
            }
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - last_data);
        if (waited >= stall) {
            throw TransientError("The server at " + where_ + " did not answer for " +
                                 std::to_string(stall.count() / 1000) +
                                 " seconds; the transfer was stopped");
        }
        // With a callback, the read is cut into slices so that a cancel is heard while the server
        // is silent. If the stall limit is 30000 ms and 29800 have passed, the slice is the
        // remaining 200 ms rather than WAITING_CHECK.
        const auto slice = check_in ? std::min(stall - waited, WAITING_CHECK) : stall - waited;
        std::size_t n = stream_.read_some(buf.data(), buf.size(), slice);
        if (n > 0) {
            inbox_.append(buf.data(), n);
            last_data = std::chrono::steady_clock::now();
        } else if (check_in && std::chrono::steady_clock::now() - last_check >= WAITING_CHECK) {
            last_check = std::chrono::steady_clock::now();
            (*waiting)();
        }
    }
}

// Runs once before any other request. INIT and VERSION carry no request id, unlike the packets
// after them, so the version number is the first field of the reply.
void PipelinedWriter::start() {
    std::string body;
    put_u32(body, 3);
    send_packet(FXP_INIT, body);
    Packet reply = receive_packet();
    if (reply.type != FXP_VERSION) {
        throw Error("The server at " + where_ + " did not start SFTP");
    }
    Fields f(reply.body, where_);
    const std::uint32_t version = f.u32();
    if (version < 3) {
        throw Error("The server at " + where_ + " speaks SFTP version " + std::to_string(version) +
                    ", which is too old");
    }
    bool has_limits = false;
    // Extensions come as pairs of name and data up to the end of the body. Both strings are read
    // even for an unknown name, or the following pairs would be read out of step.
    while (!f.done()) {
        const std::string name = f.str();
        const std::string data = f.str();
        has_limits = has_limits || name == "limits@openssh.com";
        has_posix_rename_ =
            has_posix_rename_ ||
            (options_.posix_rename && name == "posix-rename@openssh.com" && data == "1");
    }
    // Without the extension the sizes from the constructor stay in force.
    if (!has_limits) {
        return;
    }
    const std::uint32_t id = next_id_++;
    body.clear();
    put_u32(body, id);
    put_string(body, "limits@openssh.com");
    send_packet(FXP_EXTENDED, body);
    reply = receive_packet();
    if (reply.type == FXP_STATUS) {
        return; // the server listed the extension but refuses it: keep the small writes
    }
    Fields lim(reply.body, where_);
    // lim.u32() also moves past the id, so the three u64() calls below start at the first limit.
    // The type is tested first, so the id is read only from a reply of the expected kind.
    if (reply.type != FXP_EXTENDED_REPLY || lim.u32() != id) {
        throw Error("The server at " + where_ + " sent an unexpected SFTP reply");
    }
    // Read only to reach the write limit, which comes third.
    lim.u64(); // longest packet
    lim.u64(); // longest read
    const std::uint64_t max_write = lim.u64();
    // A server that takes large_chunk gets the large chunk and the large window together. A
    // positive limit below chunk_ lowers the chunk alone: if chunk_ is 32768 and the limit 16384,
    // each WRITE carries 16384 bytes. Zero, or a limit between the two sizes, changes nothing.
    if (max_write >= options_.large_chunk) {
        chunk_ = options_.large_chunk;
        window_ = std::max<std::size_t>(1, options_.large_window);
    } else if (max_write > 0 && max_write < chunk_) {
        chunk_ = static_cast<std::size_t>(max_write);
    }
}

namespace {

// `st` receives the open file's status, from which its transfer is checked.
int open_local(const std::string& local_path, struct stat& st) {
    // The descriptor is returned bare and belongs to the caller, which wraps it in an Fd at once.
    int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Error("Cannot read '" + local_path + "': " + fs::errno_text(errno));
    }
    // The status is taken from the open descriptor, not the path, so it describes the very file
    // that will be read even if the path is replaced meanwhile. Opening a folder read-only
    // succeeds, so that case has to be caught here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Kept before close(), which may overwrite errno.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw Error("Cannot read '" + local_path + "': " + fs::errno_text(err));
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

} // namespace

// `shown` is the name used in errors: put_through_temp() passes the final path there, so that the
// user is not told about a temporary name.
std::string PipelinedWriter::open_remote(const std::string& remote_path, std::uint32_t flags,
                                         const std::string& shown) {
    // No attributes, so the server's umask sets the mode, as for any new file there.
    const std::uint32_t open_id = next_id_++;
    std::string body;
    put_u32(body, open_id);
    put_string(body, remote_path);
    put_u32(body, flags);
    put_u32(body, 0);
    send_packet(FXP_OPEN, body);
    Packet reply = receive_packet();
    if (reply.type == FXP_STATUS) {
        Status s = parse_status(reply.body, where_);
        // An OK status in answer to OPEN brings no handle, so it is still a failure and is
        // described as code 4, the general one.
        throw Error("Cannot create the remote file '" + shown + "' on " + where_ + ": " +
                    describe_status(s.code == ssh::FX_OK ? 4 : s.code, s.message));
    }
    std::string handle;
    {
        Fields f(reply.body, where_);
        if (reply.type != FXP_HANDLE || f.u32() != open_id) {
            throw Error("The server at " + where_ + " sent an unexpected SFTP reply");
        }
        handle = f.str();
    }
    if (handle.size() > MAX_HANDLE) {
        throw Error("The server at " + where_ + " sent a malformed SFTP reply");
    }
    return handle;
}

// Sends the file from `start` on, with up to window_ WRITEs unanswered, so that the round trip is
// not paid for each chunk. `fd` must already stand at `start`, since the reads are sequential. The
// result includes `start`: resuming at 1000 and sending 500 bytes returns 1500.
std::uint64_t PipelinedWriter::write_from(int fd, const fs::SourceState& source,
                                          const std::string& local_path, const std::string& handle,
                                          const std::string& remote_path, const AckCallback& on_ack,
                                          std::uint64_t start, std::uint64_t* confirmed) {
    // Each WRITE is built in one buffer with the file's bytes read straight into place.
    const std::size_t header = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    // With a 4-byte handle the header takes 29 bytes, so the file's data begins at packet[29]. The
    // handle keeps its length for the whole transfer, so this position holds for every WRITE.
    std::vector<char> packet(header + chunk_);
    std::map<std::uint32_t, std::uint32_t> in_flight;   // request id -> bytes
    std::map<std::uint32_t, std::uint64_t> offset_of;   // request id -> where it writes
    std::map<std::uint64_t, std::uint32_t> unconfirmed; // offset -> bytes, of those in flight
    std::uint64_t offset = start;
    std::uint64_t acknowledged = start;
    bool at_end = false;
    for (;;) {
        // The window is filled before a reply is awaited; after that, each reply makes room for
        // one more WRITE.
        while (!at_end && in_flight.size() < window_) {
            const std::size_t n = read_full(fd, packet.data() + header, chunk_, local_path);
            // A file that is an exact multiple of the chunk needs one more read to show its end: 8
            // bytes in chunks of 4 read as 4, 4 and 0.
            if (n < chunk_) {
                at_end = true;
            }
            if (n == 0) {
                break;
            }
            // Bytes past the size the file had at the start are never sent.
            if (n > source.size() - offset) {
                throw FileChanged();
            }
            const std::uint32_t id = next_id_++;
            std::string head;
            // The length field leaves out its own 4 bytes: with a 29-byte header and 1000 bytes of
            // data it is 1025.
            put_u32(head, static_cast<std::uint32_t>(header - 4 + n));
            head.push_back(static_cast<char>(FXP_WRITE));
            put_u32(head, id);
            put_string(head, handle);
            put_u64(head, offset);
            put_u32(head, static_cast<std::uint32_t>(n));
            // `head` is exactly `header` bytes long, so it ends where the data already read into
            // the packet begins.
            std::copy(head.begin(), head.end(), packet.begin());
            stream_.write_all(packet.data(), header + n, options_.stall, &options_.waiting);
            in_flight[id] = static_cast<std::uint32_t>(n);
            offset_of[id] = offset;
            unconfirmed[offset] = static_cast<std::uint32_t>(n);
            offset += n;
        }
        // Reached with nothing in flight only once the file has ended and each WRITE has been
        // answered. An empty file leaves here without sending any.
        if (in_flight.empty()) {
            break;
        }
        Packet reply = receive_packet(options_.stall, &options_.waiting);
        if (reply.type != FXP_STATUS) {
            throw Error("The server at " + where_ + " sent an unexpected SFTP reply");
        }
        Status s = parse_status(reply.body, where_);
        // Replies may come in another order than the requests, so the id, not the position, tells
        // which WRITE was answered.
        auto it = in_flight.find(s.id);
        if (it == in_flight.end()) {
            throw Error("The server at " + where_ + " answered a request that was never sent");
        }
        // The first refusal ends the transfer with other WRITEs still unanswered;
        // discard_quietly() passes over their replies.
        if (s.code != ssh::FX_OK) {
            throw Error("Cannot write the remote file '" + remote_path + "' on " + where_ + ": " +
                        describe_status(s.code, s.message));
        }
        // Counts confirmed bytes wherever they lie, so this may run ahead of the part without gaps
        // that `confirmed` tracks.
        acknowledged += it->second;
        in_flight.erase(it);
        // The offset has to be looked up before its entry in offset_of is erased on the next line.
        unconfirmed.erase(offset_of[s.id]);
        offset_of.erase(s.id);
        // `confirmed` is where the first unanswered WRITE begins, or all that was sent when none
        // is left. With WRITEs of 100 bytes at 0, 100 and 200, an answer for 100 alone leaves it
        // at 0; the answer for 0 then moves it to 200. It is set before on_ack(), so a callback
        // that throws still leaves a correct place to resume from.
        if (confirmed) {
            *confirmed = unconfirmed.empty() ? offset : unconfirmed.begin()->first;
        }
        on_ack(acknowledged);
    }
    // Checked before the caller closes and renames, so that an exception here keeps the bytes of a
    // changed source from getting the final name in put_through_temp().
    source.check_unchanged(fd, offset);
    return acknowledged;
}

// `args` holds the encoded fields that follow the id. No other request may be outstanding, as the
// next packet is taken for this one's answer. The code is returned without being judged, since for
// some callers a refusal is not an error.
std::uint32_t PipelinedWriter::request_status(std::uint8_t type, const std::string& args,
                                              std::string& message) {
    const std::uint32_t id = next_id_++;
    std::string body;
    put_u32(body, id);
    body += args;
    send_packet(type, body);
    Packet reply = receive_packet();
    if (reply.type != FXP_STATUS) {
        throw Error("The server at " + where_ + " sent an unexpected SFTP reply");
    }
    Status s = parse_status(reply.body, where_);
    if (s.id != id) {
        throw Error("The server at " + where_ + " answered a request that was never sent");
    }
    message = s.message;
    return s.code;
}

// Called once write_from() has collected the answers to all its WRITEs, so the next status is that
// of the close.
void PipelinedWriter::close_remote(const std::string& handle, const std::string& remote_path) {
    // The server may report a failed write only when the file is closed (a full disk on a
    // network file system), so the close must succeed too.
    std::string args;
    put_string(args, handle);
    std::string message;
    const std::uint32_t code = request_status(FXP_CLOSE, args, message);
    if (code != ssh::FX_OK) {
        throw Error("Cannot complete the remote file '" + remote_path + "' on " + where_ + ": " +
                    describe_status(code, message));
    }
}

void PipelinedWriter::rename_over(const std::string& from, const std::string& to) {
    std::string message;
    std::string args;
    std::uint32_t code = 0;
    if (has_posix_rename_) {
        // An extended request carries the extension's name as its first field after the id. This
        // rename replaces the target in one step, so readers see either the old file or the new
        // one.
        put_string(args, "posix-rename@openssh.com");
        put_string(args, from);
        put_string(args, to);
        code = request_status(FXP_EXTENDED, args, message);
    } else {
        // Version 3's RENAME refuses an existing target, so the old file goes first; for a
        // moment there is none, but never a partial one.
        put_string(args, to);
        code = request_status(FXP_REMOVE, args, message);
        // A missing old file is no obstacle. On any other refusal the rename is not tried and
        // `from` is left for the caller to clean up.
        if (code != ssh::FX_OK && code != ssh::FX_NO_SUCH_FILE) {
            throw Error("Cannot replace the remote file '" + to + "' on " + where_ + ": " +
                        describe_status(code, message));
        }
        // `args` still holds the path of the removal, while RENAME expects the source first.
        args.clear();
        put_string(args, from);
        put_string(args, to);
        code = request_status(FXP_RENAME, args, message);
    }
    if (code != ssh::FX_OK) {
        throw Error("Cannot complete the remote file '" + to + "' on " + where_ + ": " +
                    describe_status(code, message));
    }
}

// Uses the plain RENAME even when the server offers posix-rename, which would overwrite the
// target. Existence is looked up only after a refusal: testing beforehand would leave a gap in
// which another upload could take the name.
void PipelinedWriter::rename_keeping(const std::string& from, const std::string& to) {
    std::string args;
    put_string(args, from);
    put_string(args, to);
    std::string message;
    const std::uint32_t code = request_status(FXP_RENAME, args, message);
    if (code == ssh::FX_OK) {
        return;
    }
    // Version 3 gives no code of its own for an existing target (OpenSSH says "failure").
    if (exists_remote(to)) {
        throw NameTaken(to);
    }
    // Reports the status of the rename, not that of the look-up after it.
    throw Error("Cannot complete the remote file '" + to + "' on " + where_ + ": " +
                describe_status(code, message));
}

// True when the path has attributes, which are not read. `code` and `message` are set only when
// the result is false.
bool PipelinedWriter::look_up(std::uint8_t type, const std::string& path, std::uint32_t& code,
                              std::string& message) {
    const std::uint32_t id = next_id_++;
    std::string body;
    put_u32(body, id);
    put_string(body, path);
    send_packet(type, body);
    Packet reply = receive_packet();
    // ATTRS and STATUS both begin with the id, so it can be checked before the type is known.
    if (Fields(reply.body, where_).u32() != id) {
        throw Error("The server at " + where_ + " answered a request that was never sent");
    }
    if (reply.type == FXP_ATTRS) {
        return true;
    }
    if (reply.type != FXP_STATUS) {
        throw Error("The server at " + where_ + " sent an unexpected SFTP reply");
    }
    const Status found = parse_status(reply.body, where_);
    code = found.code;
    message = found.message;
    return false;
}

// Makes one level only: when the parent is missing too, MKDIR fails and its error is reported.
void PipelinedWriter::make_folder(const std::string& path) {
    std::uint32_t code = 0;
    std::string message;
    // STAT, not LSTAT: a link to a folder is that folder.
    if (look_up(FXP_STAT, path, code, message)) {
        return;
    }
    // Only a path that does not exist leads on to MKDIR; a refusal such as denied permission ends
    // here with its own message.
    if (code != ssh::FX_NO_SUCH_FILE) {
        throw Error("Cannot look up '" + path + "' on " + where_ + ": " +
                    describe_status(code == ssh::FX_OK ? 4 : code, message));
    }
    // No attributes: the server's umask decides the mode, as for any folder made there.
    std::string args;
    put_string(args, path);
    put_u32(args, 0);
    code = request_status(FXP_MKDIR, args, message);
    if (code == ssh::FX_OK) {
        return;
    }
    // Another upload (of the same batch, or another instance) may have made it since the look-up:
    // the folder is there, which is all that was asked.
    std::uint32_t again = 0;
    // Kept apart from `message`, so that the error below still tells why MKDIR failed.
    std::string ignored;
    if (look_up(FXP_STAT, path, again, ignored)) {
        return;
    }
    throw Error("Cannot create the folder '" + path + "' on " + where_ + ": " +
                describe_status(code, message));
}

// A link that leads nowhere counts as existing, since it occupies the name. Any error status
// counts as absent, and rename_keeping() then reports the rename's own failure.
bool PipelinedWriter::exists_remote(const std::string& path) {
    std::uint32_t code = 0;
    std::string message;
    return look_up(FXP_LSTAT, path, code, message);
}

// Empty when the look-up is refused, when the server gives no size, or when the path is known not
// to be a regular file. Callers treat all three as nothing to go on with.
std::optional<std::uint64_t> PipelinedWriter::remote_size(const std::string& path,
                                                          std::int64_t* mtime) {
    const std::uint32_t id = next_id_++;
    std::string body;
    put_u32(body, id);
    put_string(body, path);
    send_packet(FXP_LSTAT, body);
    Packet reply = receive_packet();
    Fields f(reply.body, where_);
    if (f.u32() != id) {
        throw Error("The server at " + where_ + " answered a request that was never sent");
    }
    if (reply.type != FXP_ATTRS) {
        return std::nullopt;
    }
    constexpr std::uint32_t ATTR_SIZE = 0x1;
    constexpr std::uint32_t ATTR_UIDGID = 0x2;
    constexpr std::uint32_t ATTR_PERMISSIONS = 0x4;
    // Each bit says whether a field is present, and the fields follow in a fixed order without
    // gaps: size, owner and group, permissions, times. Those not needed must still be read past,
    // or the next would be taken from the wrong bytes.
    const std::uint32_t flags = f.u32();
    if ((flags & ATTR_SIZE) == 0) {
        return std::nullopt;
    }
    const std::uint64_t size = f.u64();
    if (flags & ATTR_UIDGID) {
        f.u32();
        f.u32();
    }
    // Something else put there (a link) is never written through.
    if ((flags & ATTR_PERMISSIONS) && (f.u32() & S_IFMT) != S_IFREG) {
        return std::nullopt;
    }
    if (mtime) {
        constexpr std::uint32_t ATTR_ACMODTIME = 0x8;
        *mtime = 0;
        if (flags & ATTR_ACMODTIME) {
            // The access time comes first and is dropped. When the server sends no times, `mtime`
            // stays 0, which is below any positive earlier_start in put_through_temp().
            f.u32();
            *mtime = f.u32();
        }
    }
    return size;
}

// An empty `handle` means that there is nothing to close. No exception leaves this function, so it
// can be called from a catch block without replacing the error being handled.
void PipelinedWriter::discard_quietly(const std::string& handle, const std::string& remote_path) {
    // Also after a cancel, so never through `waiting`; bounded instead, as a stalled server must
    // not hold the user.
    const auto deadline =
        std::chrono::steady_clock::now() + std::min(options_.stall, CLEANUP_LIMIT);
    const auto time_left = [&] {
        // At least 1 ms, so that a send gets a positive limit even when the time is used up.
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    try {
        std::string body;
        if (!handle.empty()) {
            // This id is not kept, because the answer to the close is passed over like those to
            // the WRITEs.
            put_u32(body, next_id_++);
            put_string(body, handle);
            send_packet(FXP_CLOSE, body, time_left(), nullptr);
        }
        const std::uint32_t remove_id = next_id_++;
        body.clear();
        put_u32(body, remove_id);
        put_string(body, remote_path);
        send_packet(FXP_REMOVE, body, time_left(), nullptr);
        // Replies to writes still in flight come first; wait for the removal's own.
        for (;;) {
            // Worked out without the 1 ms floor of time_left(), so that the loop ends at the
            // deadline even if other replies keep coming.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            Packet reply = receive_packet(left);
            // The status code is not looked at: a refused removal ends the wait as well.
            if (reply.type == FXP_STATUS && parse_status(reply.body, where_).id == remove_id) {
                return;
            }
        }
    } catch (...) {
        // The connection is gone or broken; the file stays under its hidden name.
    }
}

// Writes straight to the final name, emptying a file already there, so readers can see it grow.
// The other put functions go through a temporary file instead.
std::uint64_t PipelinedWriter::put(const std::string& local_path, const std::string& remote_path,
                                   const AckCallback& on_ack) {
    struct stat st {};
    Fd in(open_local(local_path, st));
    const fs::SourceState source(st);
    const std::string handle =
        open_remote(remote_path, FXF_WRITE | FXF_CREAT | FXF_TRUNC, remote_path);
    // Reports that the remote file is open before any of its bytes are sent.
    on_ack(0);
    const std::uint64_t written =
        write_from(in.fd, source, local_path, handle, remote_path, on_ack);
    close_remote(handle, remote_path);
    return written;
}

std::uint64_t PipelinedWriter::put_replacing(const std::string& local_path,
                                             const std::string& remote_path,
                                             const AckCallback& on_ack) {
    // Without a Resume, any failure once the temporary file is open tries to remove it.
    return put_through_temp(local_path, remote_path, on_ack, true);
}

std::uint64_t PipelinedWriter::put_new(const std::string& local_path,
                                       const std::string& remote_path, const AckCallback& on_ack) {
    return put_through_temp(local_path, remote_path, on_ack, false);
}

std::uint64_t PipelinedWriter::put_resuming(const std::string& local_path,
                                            const std::string& remote_path,
                                            const AckCallback& on_ack, bool replace,
                                            Resume& resume) {
    // `resume` is both input and output: after a lost connection it names the temporary file and
    // how much of it is confirmed, ready to be passed to the next connection's writer.
    return put_through_temp(local_path, remote_path, on_ack, replace, &resume);
}

// Settles first whether an earlier temporary file can be continued, then opens that one or a new
// one, and finally sends, closes and renames. The final name is touched only after the close has
// succeeded.
std::uint64_t PipelinedWriter::put_through_temp(const std::string& local_path,
                                                const std::string& remote_path,
                                                const AckCallback& on_ack, bool replace,
                                                Resume* resume) {
    struct stat st {};
    Fd in(open_local(local_path, st));
    // A retry keeps the state recorded by the first attempt, so that a change made to the file
    // between connections is noticed as well.
    auto source =
        resume && resume->source ? resume->source : std::make_shared<const fs::SourceState>(st);
    std::string temp;
    std::string handle;
    std::uint64_t start = 0;
    // The temporary file's size on the server, when there is one to go on with.
    std::uint64_t temp_size = 0;
    bool temp_there = false;
    if (resume && !resume->temp.empty()) {
        if (const auto found = remote_size(resume->temp)) {
            temp_there = true;
            temp_size = *found;
        }
        // Longer than the file it was the start of: not ours to go on with, and it would
        // publish bytes the file does not have.
        if (resume->start_if_gone && temp_there && temp_size > source->size()) {
            // The file is not open on this connection, so no handle is passed.
            discard_quietly({}, resume->temp);
            temp_there = false;
        }
        // Clearing the name sends the code below into the branch that makes a new temporary file.
        if (!temp_there && resume->start_if_gone) {
            resume->temp.clear();
            std::int64_t mtime = 0;
            // The temporary file may be gone because an earlier run finished the rename but did
            // not get to clear its record. A target of the same size, modified no earlier than
            // that run began, is taken for the finished upload: full progress is reported and 0
            // returned, as this call wrote nothing.
            if (resume->earlier_start > 0) {
                if (const auto stored = remote_size(remote_path, &mtime);
                    stored && *stored == source->size() && mtime >= resume->earlier_start) {
                    resume->start_if_gone = false;
                    on_ack(source->size());
                    return 0;
                }
            }
        }
        // Starting afresh is allowed on the first attempt only. After that, a temporary file that
        // has vanished is an error.
        resume->start_if_gone = false;
    }
    if (resume && !resume->temp.empty()) {
        // The file must be as the first connection found it: the bytes written are its.
        source->check_unchanged(in.fd, source->size());
        temp = resume->temp;
        // Only what was confirmed without a gap is kept, and never more than the file holds.
        if (!temp_there) {
            throw Error("The partial upload '" + temp + "' on " + where_ + " is gone");
        }
        // Confirmed 300 with 250 on the server starts at 250; confirmed 200 with 500 there starts
        // at 200, as the bytes beyond may have holes. For a file left by an earlier run, store()
        // sets `confirmed` to the full size, so the server's size decides.
        start = std::min(resume->confirmed, temp_size);
        // Without CREAT: the temporary file that a removal took is not made anew with a hole.
        handle = open_remote(temp, FXF_WRITE, remote_path);
        // write_from() reads from the current position, which must match the offset it writes to.
        if (::lseek(in.fd, static_cast<off_t>(start), SEEK_SET) < 0) {
            // Saved first, because the cleanup does network work that may change errno.
            const int err = errno;
            discard_quietly(handle, temp);
            throw Error("Cannot read '" + local_path + "': " + fs::errno_text(err));
        }
    } else {
        // The temporary file goes into the target's own folder, so that the rename does not have
        // to move it elsewhere: "up/a.bin" gives the folder "up/", and a path without a slash
        // gives an empty one.
        const auto slash = remote_path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : remote_path.substr(0, slash + 1);
        temp = dir + fs::temp_name_for(remote_path.substr(dir.size()));
        // Exclusive: whatever already has that name, a planted link included, is never opened.
        handle = open_remote(temp, FXF_WRITE | FXF_CREAT | FXF_EXCL, remote_path);
        // Recorded as soon as the file exists on the server and before the first WRITE, so that a
        // connection lost at any later point leaves its name behind.
        if (resume) {
            resume->temp = temp;
            resume->confirmed = 0;
            resume->source = source;
        }
    }
    try {
        // Inside the try block, so that a callback that throws still goes through the cleanup
        // below. Progress begins at `start`, which counts the bytes kept from before.
        on_ack(start);
        const std::uint64_t written =
            write_from(in.fd, *source, local_path, handle, remote_path, on_ack, start,
                       resume ? &resume->confirmed : nullptr);
        // A failed close leaves the handle in no known state; it is not closed again.
        const std::string closing = std::move(handle);
        // A moved-from string may hold anything; it has to be empty for discard_quietly() to skip
        // the close.
        handle.clear();
        close_remote(closing, remote_path);
        if (replace) {
            rename_over(temp, remote_path);
        } else {
            rename_keeping(temp, remote_path);
        }
        if (resume) {
            // An empty name tells the caller that no temporary file is left to remove or to
            // record.
            resume->temp.clear();
        }
        return written;
    } catch (const TransientError&) {
        // The connection is gone: the next one goes on with the file.
        if (!resume) {
            discard_quietly(handle, temp);
        }
        throw;
    } catch (const Cancelled&) {
        // Writes already sent land in order: the file stays the start of ours.
        if (!resume || !resume->keep_if_cancelled || !resume->keep_if_cancelled()) {
            // Reached when there is no Resume, or when its owner does not want the file kept. The
            // name is then cleared even though discard_quietly() does not say whether the removal
            // worked.
            discard_quietly(handle, temp);
            if (resume) {
                resume->temp.clear();
            }
        }
        throw;
    } catch (...) {
        // For other failures going on with the same file is not attempted: it is removed, and the
        // name cleared, so that a later call starts anew.
        discard_quietly(handle, temp);
        if (resume) {
            resume->temp.clear();
        }
        throw;
    }
}

} // namespace morvak::sftp
