#include "backends/network_module.h"
#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_backend.h"
#include "net/ssh/sftp_backend.h"

namespace {

std::unique_ptr<morvak::UploadBackend> make_backend(const std::string& id,
                                                    const morvak::Json& section) {
    using namespace morvak;
    if (id == SftpSettings::ID) {
        return std::make_unique<SFTPBackend>(SftpSettings::parse(section));
    }
    if (id == S3Settings::ID) {
        return std::make_unique<S3Backend>(S3Settings::parse(section));
    }
    if (id == SpacesSettings::ID) {
        return std::make_unique<DigitalOceanBackend>(SpacesSettings::parse(section));
    }
    return nullptr;
}

constexpr morvak::net::Module table{morvak::net::MODULE_ABI, &make_backend};

} // namespace

extern "C" __attribute__((visibility("default"))) const morvak::net::Module* morvak_net_module() {
    return &table;
}
