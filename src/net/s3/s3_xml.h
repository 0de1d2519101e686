#pragma once

// Reading S3's XML replies and writing the one request body that S3 wants in XML.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvak::s3 {

struct ErrorBody {
    std::string code;
    std::string message;
};

// The Code and Message of an <Error> document; absent when the body is not one.
std::optional<ErrorBody> parse_error(std::string_view body);

struct ListedObject {
    std::string key;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> last_modified_ms; // Unix time in milliseconds
};

struct ListPage {
    std::vector<ListedObject> objects;
    bool truncated = false;
    std::string next_token;
};

// A ListObjectsV2 reply. Throws morvak::Error when the body is not one.
ListPage parse_list_objects(std::string_view body);

// The UploadId of an InitiateMultipartUpload reply. Throws morvak::Error.
std::string parse_upload_id(std::string_view body);

struct ListedPart {
    int number = 0;
    std::string etag; // as the server sent it, quotes included
    std::uint64_t size = 0;
};

struct PartsPage {
    std::vector<ListedPart> parts;
    bool truncated = false;
    std::string next_marker;
};

// A ListParts reply. Throws morvak::Error when the body is not one.
PartsPage parse_list_parts(std::string_view body);

// The CompleteMultipartUpload request body for (part number, ETag) pairs.
std::string complete_multipart_body(const std::vector<std::pair<int, std::string>>& parts);

// "2009-10-12T17:50:30.000Z" as Unix milliseconds; absent when it does not parse.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text);

} // namespace morvak::s3
