#include "version/app_package_info.h"

#include <QFile>
#include <QRegularExpression>

#include <stdexcept>

#ifndef QUORVELL_APP_NAME
#define QUORVELL_APP_NAME ""
#endif
#ifndef QUORVELL_APP_VERSION
#define QUORVELL_APP_VERSION ""
#endif
#ifndef QUORVELL_BUILD_NUMBER
#define QUORVELL_BUILD_NUMBER ""
#endif

namespace quorvell {

namespace {

const QString kDefaultName = QStringLiteral("Quorvell");
const QString kDefaultVersion = QStringLiteral("1.0.0");
const QString kDefaultBuild = QStringLiteral("1");

QString extractValue(const QRegularExpression& pattern, const QString& text)
{
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) {
        return {};
    }
    return AppPackageInfo::_stripWrappingQuotes(m.captured(1));
}

const QRegularExpression& namePattern()
{
    static const QRegularExpression re(QStringLiteral("^name:\\s*([^\\r\\n#]+)"), QRegularExpression::MultilineOption);
    return re;
}

const QRegularExpression& versionPattern()
{
    static const QRegularExpression re(
        QStringLiteral("^version:\\s*([^\\r\\n#]+)"), QRegularExpression::MultilineOption);
    return re;
}

} // namespace

std::optional<QString> AppPackageInfo::_normalizeValue(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        return std::nullopt;
    }
    return t;
}

QString AppPackageInfo::_stripWrappingQuotes(const QString& value)
{
    const QString t = value.trimmed();
    if (t.size() <= 1) {
        return t;
    }
    if ((t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        || (t.startsWith(QLatin1Char('\'')) && t.endsWith(QLatin1Char('\'')))) {
        return t.mid(1, t.size() - 2).trimmed();
    }
    return t;
}

QString AppPackageInfo::_resolveAppName(const QString& name)
{
    const auto n = _normalizeValue(name);
    if (!n || *n == QStringLiteral("quorvell_app")) {
        return kDefaultName;
    }
    static const QRegularExpression separators(QStringLiteral("[_\\-\\s]+"));
    QStringList words;
    for (const QString& piece : n->split(separators, Qt::SkipEmptyParts)) {
        words << piece.left(1).toUpper() + piece.mid(1);
    }
    return words.isEmpty() ? kDefaultName : words.join(QLatin1Char(' '));
}

AppPackageInfo AppPackageInfo::_parseManifest(const QString& text)
{
    const QString name = extractValue(namePattern(), text);
    const QString rawVersion = extractValue(versionPattern(), text);
    const QStringList parts = rawVersion.split(QLatin1Char('+'));
    QString version = parts.value(0).trimmed();
    QString build = parts.size() > 1 ? parts.at(1).trimmed() : QString();
    if (version.isEmpty()) {
        version = kDefaultVersion;
    }
    if (build.isEmpty()) {
        build = kDefaultBuild;
    }
    return AppPackageInfo(_resolveAppName(name), version, build);
}

AppPackageInfo AppPackageInfo::fallback()
{
    return AppPackageInfo(kDefaultName, kDefaultVersion, kDefaultBuild);
}

AppPackageInfo AppPackageInfo::_withOverrides(
    const AppPackageInfo& info, const QString& nameSetting, const QString& versionSetting, const QString& buildSetting)
{
    return AppPackageInfo(_normalizeValue(nameSetting).value_or(info.appName()),
        _normalizeValue(versionSetting).value_or(info.version()),
        _normalizeValue(buildSetting).value_or(info.buildNumber()));
}

AppPackageInfo AppPackageInfo::_withEnvironmentOverrides(const AppPackageInfo& info)
{
    return _withOverrides(info, QStringLiteral(QUORVELL_APP_NAME), QStringLiteral(QUORVELL_APP_VERSION),
        QStringLiteral(QUORVELL_BUILD_NUMBER));
}

QByteArray AppPackageInfo::readPackedManifest()
{
    QFile f(QString::fromLatin1(kManifestAsset));
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("package manifest asset missing");
    }
    return f.readAll();
}

QCoro::Task<AppPackageInfo> AppPackageInfo::load(ManifestReader reader)
{
    try {
        const QByteArray raw = reader();
        co_return _withEnvironmentOverrides(_parseManifest(QString::fromUtf8(raw)));
    } catch (...) {
    }
    co_return _withEnvironmentOverrides(fallback());
}

QString AppPackageInfo::buildNumberFromEnv()
{
    return _normalizeValue(QStringLiteral(QUORVELL_BUILD_NUMBER)).value_or(QString());
}

int64_t AppPackageInfo::buildNumberValue(const QString& buildNumber)
{
    static const QRegularExpression trailingDigits(QStringLiteral("([0-9]+)$"));
    const QRegularExpressionMatch m = trailingDigits.match(buildNumber.trimmed());
    if (!m.hasMatch()) {
        return 0;
    }
    bool ok = false;
    const qlonglong v = m.captured(1).toLongLong(&ok, 10);
    return ok ? v : 0;
}

int64_t AppPackageInfo::appBuildNumber()
{
    return buildNumberValue(buildNumberFromEnv());
}

} // namespace quorvell
