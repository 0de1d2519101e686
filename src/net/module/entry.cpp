#include "backends/network_module.h"
#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_backend.h"
#include "net/ssh/sftp_backend.h"

namespace {

std::unique_ptr<morvak::UploadBackend> make_backend(const std::string& id,
                                                    const morvak::Json& section) {
    if (id == "sftp") {
        return std::make_unique<morvak::SFTPBackend>(section);
    }
    if (id == "s3") {
        return std::make_unique<morvak::S3Backend>(section);
    }
    if (id == "digitalocean") {
        return std::make_unique<morvak::DigitalOceanBackend>(section);
    }
    return nullptr;
}

constexpr morvak::net::Module table{morvak::net::MODULE_ABI, &make_backend};

} // namespace

extern "C" __attribute__((visibility("default"))) const morvak::net::Module* morvak_net_module() {
    return &table;
}
