#include "diagnostics/short_reason.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <any>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <variant>

namespace quorvell {

namespace {

QString textOf(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

QString errorTypeName(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
    // Drop namespaces, but not the "::" inside template arguments.
    const qsizetype angle = name.indexOf(QLatin1Char('<'));
    const qsizetype colon = name.lastIndexOf(QStringLiteral("::"), angle < 0 ? -1 : angle);
    if (colon >= 0) {
        name = name.mid(colon + 2);
    }
    return name;
}

ErrorKind errorKindOf(const std::exception& error)
{
    if (dynamic_cast<const nlohmann::json::type_error*>(&error) != nullptr
        || dynamic_cast<const std::bad_cast*>(&error) != nullptr
        || dynamic_cast<const std::bad_any_cast*>(&error) != nullptr
        || dynamic_cast<const std::bad_variant_access*>(&error) != nullptr) {
        return ErrorKind::typeError;
    }
    if (dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr) {
        return ErrorKind::formatError;
    }
    const QString name = errorTypeName(error);
    if (name.endsWith(QStringLiteral("StateError"))) {
        return ErrorKind::stateError;
    }
    if (name.endsWith(QStringLiteral("FormatException")) || name.endsWith(QStringLiteral("FormatError"))) {
        return ErrorKind::formatError;
    }
    if (name.endsWith(QStringLiteral("TypeError"))) {
        return ErrorKind::typeError;
    }
    return ErrorKind::other;
}

QString classifyShortReason(const QString& errorText, ErrorKind kind)
{
    const QString s = errorText.toLower();
    auto has = [&s](const char* needle) { return s.contains(QLatin1String(needle)); };
    if (has("rate_limited") || has(" 429")) {
        return QStringLiteral("rate_limited");
    }
    if (has("socketexception") || has("failed host lookup")) {
        return QStringLiteral("network");
    }
    if (has("timeout")) {
        return QStringLiteral("timeout");
    }
    if (has("handshake") || has("certificate")) {
        return QStringLiteral("tls");
    }
    if (has("blocked")) {
        return QStringLiteral("blocked");
    }
    if (has("unauthorized") || has(" 401")) {
        return QStringLiteral("unauthorized");
    }
    if (has("forbidden") || has(" 403")) {
        return QStringLiteral("forbidden");
    }
    if (has("not found") || has(" 404")) {
        return QStringLiteral("not_found");
    }
    if (has("statefulerror") || has("statelocked")) {
        return QStringLiteral("state_locked");
    }
    if (has("formatexception")) {
        return QStringLiteral("bad_format");
    }
    if (has("database") || has("sqlite")) {
        return QStringLiteral("db_error");
    }
    switch (kind) {
    case ErrorKind::stateError:
        return QStringLiteral("state_error");
    case ErrorKind::formatError:
        return QStringLiteral("bad_format");
    case ErrorKind::typeError:
        return QStringLiteral("type_error");
    case ErrorKind::other:
        break;
    }
    return QStringLiteral("other");
}

QString classifyShortReason(const std::exception& error)
{
    return classifyShortReason(textOf(error), errorKindOf(error));
}

QString shortErrorTag(const QString& errorText)
{
    constexpr qsizetype kMax = 20;
    const QString s = errorText.toLower();
    QString tag;
    for (const QChar c : s) {
        if (tag.size() >= kMax) {
            break;
        }
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
            tag += c;
        } else if (!tag.isEmpty() && !tag.endsWith(QLatin1Char('-'))) {
            tag += QLatin1Char('-');
        }
    }
    while (tag.endsWith(QLatin1Char('-'))) {
        tag.chop(1);
    }
    return tag.isEmpty() ? QStringLiteral("unknown") : tag;
}

QString shortErrorTag(const std::exception& error)
{
    return shortErrorTag(textOf(error));
}

QString summarizeDiagnosticError(const QString& errorText, const QString& typeName)
{
    constexpr qsizetype kMax = 240;
    QString s = errorText.simplified();
    if (s.isEmpty()) {
        s = typeName;
    }
    if (s.size() > kMax) {
        s.truncate(kMax);
    }
    return s;
}

QString summarizeDiagnosticError(const std::exception& error)
{
    return summarizeDiagnosticError(textOf(error), errorTypeName(error));
}

} // namespace quorvell
