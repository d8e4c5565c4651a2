#pragma once

#include "core/path_provider.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace quorvell {

class RuntimeContext;

// The two separate data spaces of one installation.
enum class ProfileSpace { main, alt };

// "main" or "alt".
QString toText(ProfileSpace space);
// The trimmed text "alt" (exactly) gives alt; everything else main.
ProfileSpace parseProfileSpace(const QString& text);

// Answers the wrapped provider's folders joined with "spaces/alt", creating
// them when missing. Raises std::runtime_error when a folder can't be made.
class SpacePathProvider final : public PathProvider {
public:
    static constexpr const char* kSubpath = "spaces/alt";

    explicit SpacePathProvider(std::shared_ptr<PathProvider> base)
        : _base(std::move(base))
    {
    }
    QString applicationSupportDirectory() const override;
    QString applicationDocumentsDirectory() const override;
    QString applicationCacheDirectory() const override;
    QString temporaryDirectory() const override;
    const std::shared_ptr<PathProvider>& base() const { return _base; }

private:
    QString _redirect(const QString& base) const;
    std::shared_ptr<PathProvider> _base;
};

// Switches a runtime into a space by redirecting its three kinds of storage
// together: the preferences key prefix, the directory provider and the
// keychain item prefix. Every runtime that uses preferences, files or the
// keychain enters its space before the first such use.
class ProfileSpaceRuntime {
public:
    static constexpr const char* kActiveSpaceKey = "quorvell_active_space_v1";
    static constexpr const char* kPrefsWipeKeyPrefix = "quorvell_space_prefs_wipe_v1_";
    static constexpr const char* kAltPrefsSuffix = "s.alt.";

    static ProfileSpace active(RuntimeContext& ctx);
    // Whether a space has been entered in this runtime.
    static bool entered(RuntimeContext& ctx);

    // Makes `space` the active space of this runtime. Raises
    // SecurityStateError, before changing anything, when the preferences
    // prefix can no longer change (the ordinary interface was already used).
    static QCoro::Task<void> enter(RuntimeContext& ctx, ProfileSpace space);
    // The stored space; main on any failure.
    static QCoro::Task<ProfileSpace> readStored(RuntimeContext& ctx);
    static QCoro::Task<void> enterStoredForIsolate(RuntimeContext& ctx);

    static QString _prefsWipeKey(ProfileSpace space);

private:
    static bool _takePrefsWipePending(RuntimeContext& ctx, ProfileSpace space);
    static void _installPaths(RuntimeContext& ctx, ProfileSpace space);
};

} // namespace quorvell
