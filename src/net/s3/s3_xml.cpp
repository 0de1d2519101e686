#include "net/s3/s3_xml.h"

#include "platform/error.h"

#include <cstdio>
#include <ctime>
#include <pugixml.hpp>

namespace morvak::s3 {

namespace {

bool load(pugi::xml_document& doc, std::string_view body) {
    return !body.empty() && doc.load_buffer(body.data(), body.size());
}

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::optional<ErrorBody> parse_error(std::string_view body) {
    pugi::xml_document doc;
    if (!load(doc, body)) {
        return std::nullopt;
    }
    pugi::xml_node err = doc.child("Error");
    if (!err) {
        return std::nullopt;
    }
    return ErrorBody{err.child_value("Code"), err.child_value("Message")};
}

ListPage parse_list_objects(std::string_view body) {
    pugi::xml_document doc;
    pugi::xml_node root;
    if (load(doc, body)) {
        root = doc.child("ListBucketResult");
    }
    if (!root) {
        throw Error("The server sent an unreadable object listing");
    }
    ListPage page;
    for (pugi::xml_node c : root.children("Contents")) {
        ListedObject o;
        o.key = c.child_value("Key");
        if (pugi::xml_node s = c.child("Size")) {
            unsigned long long v = 0;
            if (std::sscanf(s.child_value(), "%llu", &v) == 1) {
                o.size = v;
            }
        }
        if (pugi::xml_node m = c.child("LastModified")) {
            o.last_modified_ms = parse_iso8601_ms(m.child_value());
        }
        page.objects.push_back(std::move(o));
    }
    page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
    page.next_token = root.child_value("NextContinuationToken");
    return page;
}

std::string parse_upload_id(std::string_view body) {
    pugi::xml_document doc;
    if (load(doc, body)) {
        std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
        if (!id.empty()) {
            return id;
        }
    }
    throw Error("The server did not start the multipart upload");
}

PartsPage parse_list_parts(std::string_view body) {
    pugi::xml_document doc;
    pugi::xml_node root;
    if (load(doc, body)) {
        root = doc.child("ListPartsResult");
    }
    if (!root) {
        throw Error("The server's list of uploaded parts could not be read");
    }
    PartsPage page;
    for (pugi::xml_node part : root.children("Part")) {
        ListedPart p;
        p.number = part.child("PartNumber").text().as_int(0);
        p.etag = part.child_value("ETag");
        p.size = part.child("Size").text().as_ullong(0);
        // A part without a number or ETag cannot be completed; it is sent again.
        if (p.number > 0 && !p.etag.empty()) {
            page.parts.push_back(std::move(p));
        }
    }
    page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
    page.next_marker = root.child_value("NextPartNumberMarker");
    return page;
}

std::string complete_multipart_body(const std::vector<std::pair<int, std::string>>& parts) {
    std::string out = "<CompleteMultipartUpload>";
    for (const auto& [number, etag] : parts) {
        out += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
               escape(etag) + "</ETag></Part>";
    }
    out += "</CompleteMultipartUpload>";
    return out;
}

std::optional<std::int64_t> parse_iso8601_ms(std::string_view text) {
    std::string s(text);
    std::tm tm{};
    int consumed = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::int64_t ms = 0;
    size_t i = static_cast<size_t>(consumed);
    if (i < s.size() && s[i] == '.') {
        int scale = 100;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            ms += (s[i] - '0') * scale;
            scale /= 10;
        }
    }
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

} // namespace morvak::s3
