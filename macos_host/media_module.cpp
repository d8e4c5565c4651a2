#include "media_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace {

using MediaCodecsEntry = const MediaCodecs* (*)(int version);

} // namespace

QString MediaModule::programFolder()
{
    return QCoreApplication::applicationDirPath();
}

MediaModule::MediaModule(QString folder)
    : _folder(std::move(folder))
{
}

QString MediaModule::path() const
{
    return QDir(_folder).filePath(QString::fromLatin1(kFileName));
}

bool MediaModule::isLoaded() const
{
    std::lock_guard lock(_mutex);
    return _codecs != nullptr;
}

const MediaCodecs& MediaModule::codecs()
{
    std::lock_guard lock(_mutex);
    if (_codecs != nullptr) {
        return *_codecs;
    }
    const QString file = path();
    // An absolute path: the loader's search path and the environment play
    // no part in which file is loaded.
    if (_folder.isEmpty() || !QFileInfo(file).isAbsolute() || !QFileInfo(file).isFile()) {
        throw MediaModuleUnavailable("The media module is missing: " + file.toStdString());
    }
    void* handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw MediaModuleUnavailable(
            "The media module could not be loaded: " + std::string(why != nullptr ? why : file.toStdString()));
    }
    auto entry = reinterpret_cast<MediaCodecsEntry>(dlsym(handle, kMediaCodecsEntry));
    const MediaCodecs* codecs = entry != nullptr ? entry(kMediaCodecsVersion) : nullptr;
    if (codecs == nullptr) {
        dlclose(handle);
        throw MediaModuleUnavailable("The media module does not match this program: " + file.toStdString());
    }
    // The handle is kept open for the rest of the process (see the header).
    _codecs = codecs;
    return *_codecs;
}
