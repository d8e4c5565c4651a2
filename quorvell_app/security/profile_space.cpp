#include "security/profile_space.h"

#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/security_errors.h"
#include "security/serialized_secure_storage.h"

#include <QDir>

#include <mutex>
#include <stdexcept>

namespace quorvell {

namespace {
struct ProfileSpaceState {
    std::mutex mutex;
    ProfileSpace active = ProfileSpace::main;
    bool entered = false;
    // The provider in place before the alternate space's wrapper.
    std::shared_ptr<PathProvider> remembered;
};

ProfileSpaceState& profileSpaceState(RuntimeContext& ctx)
{
    return ctx.slot<ProfileSpaceState>();
}
} // namespace

QString toText(ProfileSpace space)
{
    return space == ProfileSpace::alt ? QStringLiteral("alt") : QStringLiteral("main");
}

ProfileSpace parseProfileSpace(const QString& text)
{
    return text.trimmed() == QLatin1String("alt") ? ProfileSpace::alt : ProfileSpace::main;
}

QString SpacePathProvider::_redirect(const QString& base) const
{
    if (base.isEmpty()) {
        return base;
    }
    const QString path = QDir(base).filePath(QString::fromLatin1(kSubpath));
    if (!QDir().mkpath(path)) {
        throw std::runtime_error(("cannot create directory " + path).toStdString());
    }
    return path;
}

QString SpacePathProvider::applicationSupportDirectory() const
{
    return _redirect(_base->applicationSupportDirectory());
}

QString SpacePathProvider::applicationDocumentsDirectory() const
{
    return _redirect(_base->applicationDocumentsDirectory());
}

QString SpacePathProvider::applicationCacheDirectory() const
{
    return _redirect(_base->applicationCacheDirectory());
}

QString SpacePathProvider::temporaryDirectory() const
{
    return _redirect(_base->temporaryDirectory());
}

ProfileSpace ProfileSpaceRuntime::active(RuntimeContext& ctx)
{
    auto& s = profileSpaceState(ctx);
    std::lock_guard lock(s.mutex);
    return s.active;
}

bool ProfileSpaceRuntime::entered(RuntimeContext& ctx)
{
    auto& s = profileSpaceState(ctx);
    std::lock_guard lock(s.mutex);
    return s.entered;
}

QString ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace space)
{
    return QString::fromLatin1(kPrefsWipeKeyPrefix) + toText(space);
}

bool ProfileSpaceRuntime::_takePrefsWipePending(RuntimeContext& ctx, ProfileSpace space)
{
    PreferencesStore* prefs = ctx.preferences();
    if (prefs == nullptr) {
        return false;
    }
    try {
        const QString key = _prefsWipeKey(space);
        const auto value = prefs->rawGet(key);
        if (!value || !value->is_boolean() || !value->get<bool>()) {
            return false;
        }
        return prefs->rawRemove(key);
    } catch (...) {
        return false;
    }
}

void ProfileSpaceRuntime::_installPaths(RuntimeContext& ctx, ProfileSpace space)
{
    auto& s = profileSpaceState(ctx);
    auto current = ctx.sharedPaths();
    auto* wrapper = dynamic_cast<SpacePathProvider*>(current.get());
    if (space == ProfileSpace::alt) {
        if (wrapper == nullptr) {
            {
                std::lock_guard lock(s.mutex);
                s.remembered = current;
            }
            ctx.setPathProvider(std::make_shared<SpacePathProvider>(current));
        }
        return;
    }
    if (wrapper != nullptr) {
        std::shared_ptr<PathProvider> restore;
        {
            std::lock_guard lock(s.mutex);
            restore = s.remembered ? s.remembered : wrapper->base();
            s.remembered.reset();
        }
        ctx.setPathProvider(std::move(restore));
    }
}

QCoro::Task<void> ProfileSpaceRuntime::enter(RuntimeContext& ctx, ProfileSpace space)
{
    auto& s = profileSpaceState(ctx);
    bool wasEntered = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.entered && s.active == space) {
            co_return;
        }
        wasEntered = s.entered;
    }
    PreferencesStore* prefs = ctx.preferences();
    if (prefs != nullptr) {
        const QString base = prefs->defaultPrefix();
        bool ok = true;
        if (space == ProfileSpace::alt) {
            ok = prefs->setKeyPrefix(base + QString::fromLatin1(kAltPrefsSuffix));
        } else if (wasEntered) {
            ok = prefs->setKeyPrefix(base);
        }
        if (!ok) {
            throw SecurityStateError(QStringLiteral("preferences key prefix can no longer change in this runtime"));
        }
    }
    _installPaths(ctx, space);
    SerializedSecureStorage::setKeyScopePrefix(
        ctx, space == ProfileSpace::alt ? QString::fromLatin1(SerializedSecureStorage::kAltScopePrefix) : QString());
    {
        std::lock_guard lock(s.mutex);
        s.active = space;
        s.entered = true;
    }
    if (prefs != nullptr && _takePrefsWipePending(ctx, space)) {
        try {
            // The alternate space's prefix begins with the main one's: a wipe
            // of the main space must leave the alternate space's keys alone.
            QStringList keep;
            if (space == ProfileSpace::main) {
                keep << prefs->defaultPrefix() + QString::fromLatin1(kAltPrefsSuffix);
            }
            prefs->clear(keep);
        } catch (...) {
        }
    }
    co_return;
}

QCoro::Task<ProfileSpace> ProfileSpaceRuntime::readStored(RuntimeContext& ctx)
{
    try {
        PreferencesStore* prefs = ctx.preferences();
        if (prefs == nullptr) {
            co_return ProfileSpace::main;
        }
        const auto value = prefs->rawGet(QString::fromLatin1(kActiveSpaceKey));
        if (!value || !value->is_string()) {
            co_return ProfileSpace::main;
        }
        co_return parseProfileSpace(QString::fromStdString(value->get<std::string>()));
    } catch (...) {
        co_return ProfileSpace::main;
    }
}

QCoro::Task<void> ProfileSpaceRuntime::enterStoredForIsolate(RuntimeContext& ctx)
{
    const ProfileSpace space = co_await readStored(ctx);
    co_await enter(ctx, space);
}

} // namespace quorvell
