#pragma once

#include "core/json_fwd.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

// Checks of a decoded restore payload, done before a restore touches the
// keychain, the store or the profile's files. Every message starts with the
// caller's label ("Safe backup", "Recovery kit", "Desktop sync payload").
// Failures are SecurityStateError; nothing is changed by a check.

void validateRestoreIdentityPayload(const QString& label, const QString& profileId, const QString& profileSecretB64,
    const QString& deviceId, const QString& deviceKeysMaterialJson, const QString& serverBinding);
void validateServerBindingValue(const QString& value);
void _validateServerBinding(const QString& label, const QString& value);
bool _isValidHttpBaseUrl(const QString& value);
void _validateRequiredString(const QString& fieldName, const QString& label, const QString& value);

// A null or absent snapshot passes.
void validateSafeBackupDbSnapshot(const Json* snapshot, const QString& label);
// Only the snapshot tables and their allowed columns, names trimmed.
Json sanitizeSafeBackupDbSnapshot(const Json& snapshot);

// The relative path below a restore folder, "/"-separated and normalised, or
// none when it is empty, climbs out of its folder, is absolute or names a
// drive.
std::optional<QString> normalizeSafeBackupRelativePath(const QString& path);
// Relative path -> standard base64, in the payload's order; none passes.
void validateSafeBackupFiles(const std::vector<std::pair<QString, QString>>* files, const QString& label);
void _validateBase64Field(const QString& fieldName, const QString& label, const QString& value);

} // namespace quorvell
