#include "backup/restore_payload_validation.h"

#include "core/base64.h"
#include "core/json.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "security/security_errors.h"
#include "storage/app_db_snapshots.h"

#include <QStringList>
#include <QUrl>

#include <set>

namespace quorvell {

namespace {

const std::vector<const char*>* allowedColumns(const QString& table)
{
    for (const auto& t : AppDbSnapshots::snapshotTableColumns()) {
        if (table == QLatin1String(t.table)) {
            return &t.columns;
        }
    }
    return nullptr;
}

bool allowed(const std::vector<const char*>& columns, const QString& name)
{
    for (const char* c : columns) {
        if (name == QLatin1String(c)) {
            return true;
        }
    }
    return false;
}

bool isCellValue(const Json& v)
{
    return v.is_null() || v.is_number() || v.is_boolean() || v.is_string();
}

[[noreturn]] void fail(const QString& label, const char* text)
{
    throw SecurityStateError(label + QLatin1String(text));
}

} // namespace

void _validateRequiredString(const QString& fieldName, const QString& label, const QString& value)
{
    if (value.trimmed().isEmpty()) {
        throw SecurityStateError(label + QStringLiteral(" missing ") + fieldName);
    }
}

bool _isValidHttpBaseUrl(const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) {
        return false;
    }
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void _validateServerBinding(const QString& label, const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) {
        fail(label, " missing server_binding");
    }
    QString keys;
    QString relay;
    for (const QString& raw : trimmed.split(QLatin1Char(';'))) {
        const QString segment = raw.trimmed();
        if (segment.startsWith(QLatin1String("keys="))) {
            keys = segment.mid(5).trimmed();
        } else if (segment.startsWith(QLatin1String("relay="))) {
            relay = segment.mid(6).trimmed();
        }
    }
    if (!_isValidHttpBaseUrl(keys) || !_isValidHttpBaseUrl(relay)) {
        fail(label, " invalid server_binding");
    }
}

void validateServerBindingValue(const QString& value)
{
    _validateServerBinding(QStringLiteral("Desktop sync payload"), value);
}

void validateRestoreIdentityPayload(const QString& label, const QString& profileId, const QString& profileSecretB64,
    const QString& deviceId, const QString& deviceKeysMaterialJson, const QString& serverBinding)
{
    _validateRequiredString(QStringLiteral("profile_id"), label, profileId);
    SecureSecrets::validateProfileSecretB64(profileSecretB64);
    _validateRequiredString(QStringLiteral("device_id"), label, deviceId);
    DeviceKeys::validateMaterialJson(deviceKeysMaterialJson);
    _validateServerBinding(label, serverBinding);
}

void validateSafeBackupDbSnapshot(const Json* snapshot, const QString& label)
{
    if (snapshot == nullptr || snapshot->is_null()) {
        return;
    }
    if (!snapshot->is_object()) {
        fail(label, " invalid db_snapshot");
    }
    for (const auto& [name, rows] : snapshot->items()) {
        const QString table = toQString(name).trimmed();
        if (table.isEmpty() || !rows.is_array()) {
            fail(label, " invalid db_snapshot");
        }
        const auto* columns = allowedColumns(table);
        for (const auto& row : rows) {
            if (!row.is_object()) {
                fail(label, " invalid db_snapshot");
            }
            if (columns == nullptr) {
                continue;
            }
            for (const auto& [column, value] : row.items()) {
                if (allowed(*columns, toQString(column).trimmed()) && !isCellValue(value)) {
                    fail(label, " invalid db_snapshot");
                }
            }
        }
    }
}

Json sanitizeSafeBackupDbSnapshot(const Json& snapshot)
{
    Json out = Json::object();
    if (!snapshot.is_object()) {
        return out;
    }
    for (const auto& [name, rows] : snapshot.items()) {
        const QString table = toQString(name).trimmed();
        const auto* columns = allowedColumns(table);
        if (columns == nullptr || !rows.is_array()) {
            continue;
        }
        Json cleaned = Json::array();
        for (const auto& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            Json kept = Json::object();
            for (const auto& [column, value] : row.items()) {
                const QString c = toQString(column).trimmed();
                if (allowed(*columns, c)) {
                    kept[toStd(c)] = value;
                }
            }
            cleaned.push_back(std::move(kept));
        }
        out[toStd(table)] = std::move(cleaned);
    }
    return out;
}

std::optional<QString> normalizeSafeBackupRelativePath(const QString& path)
{
    QString p = path.trimmed();
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (p.isEmpty()) {
        return std::nullopt;
    }
    const bool absolute = p.startsWith(QLatin1Char('/'));
    // POSIX normalisation: "." and empty segments go, "name/.." folds; a
    // ".." with nothing left to fold stays (and is refused below).
    QStringList out;
    for (const QString& seg : p.split(QLatin1Char('/'))) {
        if (seg.isEmpty() || seg == QLatin1String(".")) {
            continue;
        }
        if (seg == QLatin1String("..")) {
            if (!out.isEmpty() && out.back() != QLatin1String("..")) {
                out.pop_back();
                continue;
            }
            if (absolute) {
                continue; // "/.." is "/"
            }
        }
        out << seg;
    }
    QString normalized = out.join(QLatin1Char('/'));
    if (absolute) {
        normalized.prepend(QLatin1Char('/'));
    }
    if (normalized.isEmpty() || normalized == QLatin1String(".") || normalized == QLatin1String("..")
        || normalized.contains(QLatin1Char(':')) || normalized.startsWith(QLatin1String("../"))
        || normalized.startsWith(QLatin1Char('/'))) {
        return std::nullopt;
    }
    return normalized;
}

void _validateBase64Field(const QString& fieldName, const QString& label, const QString& value)
{
    auto bytes = b64Decode(value.trimmed(), B64::standard);
    if (!bytes) {
        throw SecurityStateError(label + QStringLiteral(" invalid ") + fieldName);
    }
}

void validateSafeBackupFiles(const std::vector<std::pair<QString, QString>>* files, const QString& label)
{
    if (files == nullptr) {
        return;
    }
    std::set<QString> seen;
    for (const auto& [key, value] : *files) {
        const auto path = normalizeSafeBackupRelativePath(key);
        if (!path) {
            fail(label, " invalid files_b64 path");
        }
        if (!seen.insert(*path).second) {
            fail(label, " duplicate files_b64 path");
        }
        _validateBase64Field(QStringLiteral("files_b64[") + *path + QLatin1Char(']'), label, value);
    }
}

} // namespace quorvell
