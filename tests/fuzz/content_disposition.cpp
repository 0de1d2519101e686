// The Content-Disposition header sent with a Spaces upload, for any file name.

#include "fuzz_check.h"
#include "net/s3/digitalocean_backend.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace morvak;

namespace {

bool is_attr_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The RFC 5987 value decoded; the header is broken if it holds anything but attr-chars and
// %XX escapes.
std::string decode_ext_value(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%') {
            FUZZ_CHECK(i + 2 < v.size());
            const int hi = hex_value(v[i + 1]);
            const int lo = hex_value(v[i + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            FUZZ_CHECK(is_attr_char(v[i]));
            out.push_back(v[i]);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string disposition = in.ConsumeBool() ? "inline" : "attachment";
    const std::string fallback = in.ConsumeRandomLengthString(64);
    const std::string filename = in.ConsumeRemainingBytesAsString();
    const std::string header =
        DigitalOceanBackend::format_content_disposition(filename, fallback, disposition);

    // One header line of printable ASCII, whatever the name held.
    for (unsigned char c : header) {
        FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    }
    const std::string head = disposition + "; filename=\"";
    FUZZ_CHECK(header.rfind(head, 0) == 0);
    // The quoted name ends at the first quote: it holds none, nor a backslash, and is not empty.
    const size_t close = header.find('"', head.size());
    FUZZ_CHECK(close != std::string::npos && close > head.size());
    FUZZ_CHECK(header.substr(head.size(), close - head.size()).find('\\') == std::string::npos);
    const std::string ext = "\"; filename*=UTF-8''";
    FUZZ_CHECK(header.compare(close, ext.size(), ext) == 0);
    // The extended value gives back the exact name.
    FUZZ_CHECK(decode_ext_value(std::string_view(header).substr(close + ext.size())) == filename);
    return 0;
}
