#include "backends/spaces_endpoint.h"

#include <cstdlib>

namespace morvak {

std::string spaces_endpoint_for_region(const std::string& region) {
    if (const char* e = std::getenv("MORVAK_SPACES_ENDPOINT"); e && *e) {
        return e;
    }
    return "https://" + region + ".digitaloceanspaces.com";
}

} // namespace morvak
