#pragma once

#include "core/json.h"

#include <QString>

#include <optional>

namespace quorvell {

class PreferencesStore;

// Preferences that may travel in a backup. A key is portable unless it is
// device-only (it holds a secret: SecureSecrets::isDeviceOnlyPreferenceKey)
// or, trimmed, is empty, one of the per-device keys, or starts with one of
// the per-device prefixes.
bool safeBackupPrefIsPortable(const QString& key);

// {"t": "b"|"i"|"d"|"s"|"sl", "v": value}, or none for any other value.
std::optional<Json> encodeSafeBackupPrefValue(const Json& value);
std::optional<Json> decodeSafeBackupPrefValue(const Json& value);

// Key -> encoded value of every portable key whose value encodes, in the
// map's order.
Json collectSafeBackupPrefs(const Json& allPreferences);
// Key -> plain value of every portable key whose value decodes.
Json decodeSafeBackupPrefs(const Json& prefsAll);

// The preferences of the store's current space (keys without the prefix)
// that may leave the device: every export of preferences goes through here,
// so a device-only key never does.
Json exportablePreferences(const PreferencesStore& store);

} // namespace quorvell
