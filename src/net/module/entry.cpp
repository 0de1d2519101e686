#include "backends/network_module.h"
#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_backend.h"
#include "net/s3/s3_http.h"
#include "net/ssh/sftp_backend.h"
#include "net/ssh/sftp_pool.h"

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

void close_idle_connections() {
    morvak::ssh::sftp_pool().close_all();
    morvak::s3::connection_pool().close_all();
}

constexpr morvak::net::Module table{morvak::net::MODULE_ABI, &make_backend,
                                    &close_idle_connections};

} // namespace

extern "C" __attribute__((visibility("default"))) const morvak::net::Module* morvak_net_module() {
    return &table;
}
