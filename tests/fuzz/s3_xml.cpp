// S3's XML replies as a hostile or broken server might send them, and the one XML body we write.

#include "net/s3/s3_xml.h"
#include "fuzz_check.h"
#include "platform/error.h"

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace morvak;

namespace {

bool has_control(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The CompleteMultipartUpload body must read back as the very parts it was made of, whatever
// characters the ETags hold (XML drops PCDATA of blanks only and has no controls, so those are
// left out).
void check_complete_body(std::string_view input) {
    std::vector<std::pair<int, std::string>> parts;
    size_t start = 0;
    while (start <= input.size() && parts.size() < 50) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        std::string_view etag = input.substr(start, end - start);
        if (!etag.empty() && etag.find_first_not_of(' ') != std::string_view::npos &&
            !has_control(etag)) {
            parts.emplace_back(static_cast<int>(parts.size()) + 1, std::string(etag));
        }
        start = end + 1;
    }
    const std::string body = s3::complete_multipart_body(parts);
    pugi::xml_document doc;
    FUZZ_CHECK(doc.load_buffer(body.data(), body.size()));
    std::vector<std::pair<int, std::string>> read;
    for (pugi::xml_node p : doc.child("CompleteMultipartUpload").children("Part")) {
        read.emplace_back(p.child("PartNumber").text().as_int(), p.child_value("ETag"));
    }
    FUZZ_CHECK(read == parts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)s3::parse_error(body);
    try {
        (void)s3::parse_list_objects(body);
    } catch (const Error&) {
    }
    try {
        FUZZ_CHECK(!s3::parse_upload_id(body).empty());
    } catch (const Error&) {
    }
    (void)s3::parse_iso8601_ms(body);
    check_complete_body(body);
    return 0;
}
