#include "platform/zip_writer.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/workers.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <glib.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <zlib.h>

// Our own writer rather than libzip: a bundle may hold two members of the same name (files from
// different folders), which libzip refuses to write.

namespace morvak::zip {

namespace {

constexpr std::uint32_t LOCAL_SIG = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t END_SIG = 0x06054b50;
constexpr std::uint32_t END64_SIG = 0x06064b50;
constexpr std::uint32_t LOCATOR64_SIG = 0x07064b50;
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
constexpr std::uint16_t MAX16 = 0xFFFF;
constexpr std::uint16_t VERSION_20 = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t MADE_BY_UNIX = (3 << 8) | 63;
constexpr std::uint16_t FLAG_UTF8 = 1 << 11;
constexpr std::uint16_t METHOD_DEFLATE = 8;
// Members this close to 4 GiB get ZIP64 sizes in their local header: Deflate may grow
// incompressible data by a few bytes per block.
constexpr std::uint64_t LOCAL_ZIP64_FROM = 0xFF000000;
constexpr size_t CHUNK = 1 << 20;

using Fd = fs::UniqueFd;

class Bytes {
public:
    void u16(std::uint64_t v) { put(v, 2); }
    void u32(std::uint64_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void raw(const std::string& s) { data.append(s); }
    std::string data;

private:
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    }
};

// Buffered writes to the archive, with the position known for the directory.
class Output {
public:
    Output(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
        buf_.reserve(CHUNK);
    }
    void write(const char* p, size_t n) {
        if (buf_.size() + n > CHUNK) {
            flush();
        }
        if (n >= CHUNK) {
            write_all(p, n);
        } else {
            buf_.append(p, n);
        }
        pos_ += n;
    }
    void write(const std::string& s) { write(s.data(), s.size()); }
    void flush() {
        write_all(buf_.data(), buf_.size());
        buf_.clear();
    }
    // Rewrites bytes already flushed (a local header, once its sizes are known).
    void patch(std::uint64_t at, const std::string& s) {
        flush();
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n =
                ::pwrite(fd_, s.data() + done, s.size() - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fail();
            }
            done += static_cast<size_t>(n);
        }
    }
    std::uint64_t pos() const { return pos_; }

private:
    void write_all(const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                fail();
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    [[noreturn]] void fail() {
        throw Error("Cannot write '" + path_.string() + "': " + fs::errno_text(errno));
    }

    int fd_;
    std::filesystem::path path_;
    std::string buf_;
    std::uint64_t pos_ = 0;
};

std::time_t local_time_of(int year, int mon, int mday, int hour, int min, int sec) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// MS-DOS date and time in local time, two-second steps, 1980 to 2107.
void dos_time(std::time_t mtime, std::uint16_t& date, std::uint16_t& time) {
    const std::time_t earliest = local_time_of(1980, 1, 1, 0, 0, 0);
    const std::time_t latest = local_time_of(2107, 12, 31, 23, 59, 58);
    if (mtime < earliest) {
        mtime = earliest;
    } else if (mtime > latest) {
        mtime = latest;
    }
    std::tm tm{};
    localtime_r(&mtime, &tm);
    date =
        static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

bool needs_utf8_flag(const std::string& name) {
    bool ascii = true;
    for (unsigned char c : name) {
        ascii = ascii && c < 0x80;
    }
    return !ascii && g_utf8_validate_len(name.data(), name.size(), nullptr);
}

struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t date = 0, time = 0;
    std::uint32_t mode = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0, csize = 0, offset = 0;
};

std::string local_header(const Entry& e, bool zip64) {
    Bytes b;
    b.u32(LOCAL_SIG);
    b.u16(zip64 ? VERSION_ZIP64 : VERSION_20);
    b.u16(e.flags);
    b.u16(METHOD_DEFLATE);
    b.u16(e.time);
    b.u16(e.date);
    b.u32(e.crc);
    b.u32(zip64 ? MAX32 : e.csize);
    b.u32(zip64 ? MAX32 : e.size);
    b.u16(e.name.size());
    b.u16(zip64 ? 20 : 0);
    b.raw(e.name);
    if (zip64) {
        b.u16(0x0001);
        b.u16(16);
        b.u64(e.size);
        b.u64(e.csize);
    }
    return b.data;
}

std::string central_header(const Entry& e) {
    const bool big_size = e.size >= MAX32, big_csize = e.csize >= MAX32;
    const bool big_offset = e.offset >= MAX32;
    Bytes extra;
    if (big_size || big_csize || big_offset) {
        Bytes fields;
        if (big_size) {
            fields.u64(e.size);
        }
        if (big_csize) {
            fields.u64(e.csize);
        }
        if (big_offset) {
            fields.u64(e.offset);
        }
        extra.u16(0x0001);
        extra.u16(fields.data.size());
        extra.raw(fields.data);
    }
    Bytes b;
    b.u32(CENTRAL_SIG);
    b.u16(MADE_BY_UNIX);
    b.u16(extra.data.empty() ? VERSION_20 : VERSION_ZIP64);
    b.u16(e.flags);
    b.u16(METHOD_DEFLATE);
    b.u16(e.time);
    b.u16(e.date);
    b.u32(e.crc);
    b.u32(big_csize ? MAX32 : e.csize);
    b.u32(big_size ? MAX32 : e.size);
    b.u16(e.name.size());
    b.u16(extra.data.size());
    b.u16(0); // comment
    b.u16(0); // disk
    b.u16(0); // internal attributes
    b.u32(static_cast<std::uint64_t>(e.mode) << 16);
    b.u32(big_offset ? MAX32 : e.offset);
    b.raw(e.name);
    b.raw(extra.data);
    return b.data;
}

class Deflater {
public:
    explicit Deflater(int level) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw Error("Cannot start compression");
        }
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { deflateEnd(&z_); }
    z_stream* get() { return &z_; }

private:
    z_stream z_{};
};

// One slice of a member's data, compressed on its own so that slices can use several cores.
// Each slice is primed with the 32 KiB before it and ends on a byte boundary (a sync flush), so
// the slices joined form one Deflate stream, much as if it had been written in one piece.
struct Block {
    std::vector<char> in;
    size_t n = 0;
    std::string out; // capacity; the first out_len bytes are the compressed block
    size_t out_len = 0;
    std::uint32_t crc = 0;
    bool ok = true;
};

constexpr size_t WINDOW = 32768;

void compress_block(Deflater& d, const char* dict, size_t dict_len, Block& b, bool last) {
    z_stream* z = d.get();
    deflateReset(z);
    if (dict_len > 0) {
        deflateSetDictionary(z, reinterpret_cast<const Bytef*>(dict), static_cast<uInt>(dict_len));
    }
    b.crc = static_cast<std::uint32_t>(
        crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.in.data()), b.n));
    b.out.resize(deflateBound(z, static_cast<uLong>(b.n)) + 64);
    b.out_len = 0;
    z->next_in = reinterpret_cast<Bytef*>(b.in.data());
    z->avail_in = static_cast<uInt>(b.n);
    size_t produced = 0;
    for (;;) {
        z->next_out = reinterpret_cast<Bytef*>(b.out.data() + produced);
        z->avail_out = static_cast<uInt>(b.out.size() - produced);
        const int rc = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
        produced = b.out.size() - z->avail_out;
        if (rc == Z_STREAM_ERROR) {
            b.ok = false;
            return;
        }
        if (z->avail_out != 0 && z->avail_in == 0 && (!last || rc == Z_STREAM_END)) {
            break;
        }
        b.out.resize(b.out.size() * 2);
    }
    b.out_len = produced;
}

unsigned worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : std::min(n, 4u);
}

// Reads up to a block's size; short only at the end of the file.
size_t read_block(int fd, Block& b, const Member& m) {
    b.n = 0;
    while (b.n < b.in.size()) {
        ssize_t r = ::read(fd, b.in.data() + b.n, b.in.size() - b.n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            throw Error("Cannot read '" + m.source.string() + "': " + fs::errno_text(errno));
        }
        if (r == 0) {
            break;
        }
        b.n += static_cast<size_t>(r);
    }
    return b.n;
}

struct Workers {
    explicit Workers(int level) : count(worker_count()) {
        for (unsigned i = 0; i < count; ++i) {
            deflaters.push_back(std::make_unique<Deflater>(level));
            blocks.emplace_back();
            blocks.back().in.resize(CHUNK);
        }
    }
    unsigned count;
    std::vector<std::unique_ptr<Deflater>> deflaters;
    std::vector<Block> blocks;
    std::string tail; // the last input bytes before the current batch, as the next dictionary
};

// Streams one file through Deflate into the archive; fills in its CRC and sizes.
void add_member(Output& out, const Member& m, Entry& e, Workers& w) {
    Fd src(::open(m.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.fd < 0) {
        throw Error("Cannot read '" + m.source.string() + "': " + fs::errno_text(errno));
    }
    struct stat st {};
    if (::fstat(src.fd, &st) != 0) {
        throw Error("Cannot read '" + m.source.string() + "': " + fs::errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw Error("Cannot read '" + m.source.string() + "': not a regular file");
    }
    (void)::posix_fadvise(src.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    e.name = m.name;
    e.flags = needs_utf8_flag(m.name) ? FLAG_UTF8 : 0;
    dos_time(st.st_mtime, e.date, e.time);
    e.mode = static_cast<std::uint32_t>(S_IFREG | (st.st_mode & 07777));
    e.offset = out.pos();
    const bool zip64 = static_cast<std::uint64_t>(st.st_size) >= LOCAL_ZIP64_FROM;
    out.write(local_header(e, zip64));

    std::uint32_t crc = crc32(0, nullptr, 0);
    w.tail.clear();
    for (bool eof = false; !eof;) {
        unsigned k = 0;
        while (k < w.count && !eof) {
            eof = read_block(src.fd, w.blocks[k], m) < CHUNK;
            ++k;
        }
        workers::run_parallel(k, [&](size_t j) {
            const char* dict = j == 0 ? w.tail.data()
                                      : w.blocks[j - 1].in.data() + w.blocks[j - 1].n -
                                            std::min(WINDOW, w.blocks[j - 1].n);
            const size_t dict_len = j == 0 ? w.tail.size() : std::min(WINDOW, w.blocks[j - 1].n);
            compress_block(*w.deflaters[j], dict, dict_len, w.blocks[j], eof && j == k - 1);
        });
        for (unsigned j = 0; j < k; ++j) {
            const Block& b = w.blocks[j];
            if (!b.ok) {
                throw Error("Cannot compress '" + m.source.string() + "'");
            }
            crc = static_cast<std::uint32_t>(crc32_combine(crc, b.crc, static_cast<z_off_t>(b.n)));
            e.size += b.n;
            e.csize += b.out_len;
            out.write(b.out.data(), b.out_len);
        }
        const Block& last = w.blocks[k - 1];
        const size_t keep = std::min(WINDOW, last.n);
        w.tail.assign(last.in.data() + last.n - keep, keep);
    }
    e.crc = crc;
    if (!zip64 && (e.size >= MAX32 || e.csize >= MAX32)) {
        throw Error("Cannot read '" + m.source.string() + "': the file grew while being packed");
    }
    out.patch(e.offset, local_header(e, zip64));
}

std::string end_records(const std::vector<Entry>& entries, std::uint64_t cd_offset,
                        std::uint64_t cd_size) {
    const std::uint64_t count = entries.size();
    const bool zip64 = count >= MAX16 || cd_offset >= MAX32 || cd_size >= MAX32;
    Bytes b;
    if (zip64) {
        const std::uint64_t end64_offset = cd_offset + cd_size;
        b.u32(END64_SIG);
        b.u64(44);
        b.u16(MADE_BY_UNIX);
        b.u16(VERSION_ZIP64);
        b.u32(0);
        b.u32(0);
        b.u64(count);
        b.u64(count);
        b.u64(cd_size);
        b.u64(cd_offset);
        b.u32(LOCATOR64_SIG);
        b.u32(0);
        b.u64(end64_offset);
        b.u32(1);
    }
    b.u32(END_SIG);
    b.u16(0);
    b.u16(0);
    b.u16(zip64 ? MAX16 : count);
    b.u16(zip64 ? MAX16 : count);
    b.u32(zip64 ? MAX32 : cd_size);
    b.u32(zip64 ? MAX32 : cd_offset);
    b.u16(0);
    return b.data;
}

} // namespace

void write_archive(const std::filesystem::path& archive, const std::vector<Member>& members,
                   int level) {
    Fd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.fd < 0) {
        throw Error("Cannot create '" + archive.string() + "': " + fs::errno_text(errno));
    }
    Output out(fd.fd, archive);
    std::vector<Entry> entries(members.size());
    Workers workers(level);
    for (size_t i = 0; i < members.size(); ++i) {
        add_member(out, members[i], entries[i], workers);
    }
    const std::uint64_t cd_offset = out.pos();
    for (const auto& e : entries) {
        out.write(central_header(e));
    }
    const std::uint64_t cd_size = out.pos() - cd_offset;
    out.write(end_records(entries, cd_offset, cd_size));
    out.flush();
    if (::close(std::exchange(fd.fd, -1)) != 0) {
        throw Error("Cannot write '" + archive.string() + "': " + fs::errno_text(errno));
    }
}

} // namespace morvak::zip
