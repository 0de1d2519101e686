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

// A failure that may pass by itself: the network dropped, a server that is busy or briefly down.
// Decided where the cause is known (a transport code, an HTTP status, an SSH state); an upload
// waits and tries again for a while before it reports one. Every other Error is permanent.
class TransientError : public Error {
public:
    using Error::Error;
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

// Thrown by every transfer whose source changed under it (its size or modification time moved,
// or it gave more or fewer bytes than it had at the start): what was sent is neither the old
// content nor the new, so nothing of it is kept.
class FileChanged : public Error {
public:
    static constexpr const char* MESSAGE = "The file changed while it was being uploaded";
    FileChanged() : Error(MESSAGE) {}
};

} // namespace morvak
