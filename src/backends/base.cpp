#include "backends/base.h"

#include "platform/error.h"

namespace morvak {

std::optional<std::vector<RemoteFileEntry>> UploadBackend::list_files(size_t) {
    return std::nullopt;
}

std::optional<std::string> UploadBackend::expiring_link(const std::string&,
                                                        std::chrono::seconds) const {
    return std::nullopt;
}

std::optional<std::string> UploadBackend::link_warning(const std::string&) const {
    return std::nullopt;
}

std::optional<std::string> UploadBackend::remote_name_of(const std::string&) const {
    return std::nullopt;
}

ResultPair UploadBackend::delete_file(const std::string&) {
    return {false, get_name() + " cannot delete files"};
}

void UploadBackend::discard_partial(const std::string&, const PartialUpload&) {
    // Uploads here leave nothing that outlives them.
}

void UploadBackend::set_password(const std::string&, const std::string&) {
    throw Error(get_name() + " cannot set passwords");
}

void UploadBackend::clear_password(const std::string&) {
    throw Error(get_name() + " cannot set passwords");
}

} // namespace morvak
