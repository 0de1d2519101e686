#pragma once

#include <string>

namespace morvak {

// The regional endpoint of the Spaces service, or the test override MORVAK_SPACES_ENDPOINT. Here
// rather than in the Spaces backend, so that Preferences can show it without the network module.
std::string spaces_endpoint_for_region(const std::string& region);

} // namespace morvak
