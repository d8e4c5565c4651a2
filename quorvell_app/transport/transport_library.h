#pragma once

#include <QString>

#include <optional>

namespace quorvell {

// The transport proxy library's C functions, found by name in the running
// process (the host program links the library). Every text the library
// returns is released with its own brisolt_string_free.
class TransportLibrary {
public:
    using VersionFn = char* (*)();
    using StringFreeFn = void (*)(char*);

    // Looks the functions up; a missing function leaves the binding unusable.
    static TransportLibrary resolve();

    bool isAvailable() const { return _version != nullptr && _stringFree != nullptr; }
    // The library's version text, or nothing when it is not in the process.
    std::optional<QString> version() const;

    // Copies a library-owned text and releases it.
    QString takeString(char* s) const;

private:
    VersionFn _version = nullptr;
    StringFreeFn _stringFree = nullptr;
};

} // namespace quorvell
