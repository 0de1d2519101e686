#pragma once

#include <stdexcept>
#include <string>

namespace morvak {

// The one error type that backends and platform layers throw. Its text is what the user reads,
// so it never carries a credential.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown out of a transfer when the user cancelled it; the upload then ends without a report.
class Cancelled : public Error {
public:
    Cancelled() : Error("Upload cancelled") {}
};

} // namespace morvak
