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

// Thrown instead of replacing a file that already has the name asked for, by the calls that are
// told to keep existing files.
class NameTaken : public Error {
public:
    explicit NameTaken(const std::string& name) : Error("'" + name + "' already exists") {}
};

} // namespace morvak
