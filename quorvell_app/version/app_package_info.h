#pragma once

// The application's display name, version and build number: the build
// settings, and for what they leave open the packed package manifest
// (its "name:" and "version:" lines; the version's "+" part is the build).

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

class AppPackageInfo {
public:
    // Where the manifest is packed among the application's assets.
    static constexpr const char* kManifestAsset = ":/assets/package_manifest.yaml";

    AppPackageInfo(QString appName, QString version, QString buildNumber)
        : _appName(std::move(appName))
        , _version(std::move(version))
        , _buildNumber(std::move(buildNumber))
    {
    }

    const QString& appName() const { return _appName; }
    const QString& version() const { return _version; }
    const QString& buildNumber() const { return _buildNumber; }
    bool operator==(const AppPackageInfo&) const = default;

    // Reads the manifest (throws when it cannot be read).
    using ManifestReader = std::function<QByteArray()>;
    static QByteArray readPackedManifest();

    // Never fails: a manifest that cannot be read or parsed gives the
    // fallback record; the build settings apply in both cases.
    static QCoro::Task<AppPackageInfo> load(ManifestReader reader = &AppPackageInfo::readPackedManifest);

    // The normalised build-number setting, or the empty text.
    static QString buildNumberFromEnv();
    // The build number as an integer: the digits at its end, 0 when none.
    static int64_t appBuildNumber();
    static int64_t buildNumberValue(const QString& buildNumber);

    // Text trimmed, none when that is empty.
    static std::optional<QString> _normalizeValue(const QString& text);

    // The manifest parsed, before the build settings apply.
    static AppPackageInfo _parseManifest(const QString& text);
    static AppPackageInfo fallback();
    static AppPackageInfo _withEnvironmentOverrides(const AppPackageInfo& info);
    // Same, with explicit settings (for callers with their own settings).
    static AppPackageInfo _withOverrides(const AppPackageInfo& info, const QString& nameSetting,
        const QString& versionSetting, const QString& buildSetting);
    static QString _stripWrappingQuotes(const QString& value);
    static QString _resolveAppName(const QString& name);

private:
    QString _appName;
    QString _version;
    QString _buildNumber;
};

} // namespace quorvell
