#include "transport/transport_library.h"

#include <dlfcn.h>

namespace quorvell {

TransportLibrary TransportLibrary::resolve()
{
    TransportLibrary lib;
    lib._version = reinterpret_cast<VersionFn>(::dlsym(RTLD_DEFAULT, "brisolt_version"));
    lib._stringFree = reinterpret_cast<StringFreeFn>(::dlsym(RTLD_DEFAULT, "brisolt_string_free"));
    return lib;
}

QString TransportLibrary::takeString(char* s) const
{
    if (s == nullptr) {
        return {};
    }
    QString out = QString::fromUtf8(s);
    _stringFree(s);
    return out;
}

std::optional<QString> TransportLibrary::version() const
{
    if (!isAvailable()) {
        return std::nullopt;
    }
    return takeString(_version());
}

} // namespace quorvell
