#pragma once

// Push registration bookkeeping. This desktop has no push service: no token
// is ever registered at the relay, but every sync still builds the policy
// snapshot a registration would carry and records its attempt.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

class PreferencesStore;

// The notification policy for server-side pushes: standard base64 of one
// JSON object ("v": 2). `mutedNowConvoIds`: the conversations the store
// shows as muted now.
QString buildPushPolicySnapshotB64(
    PreferencesStore& prefs, const QStringList& mutedNowConvoIds, int timezoneOffsetMinutes);

struct PushRegistrationDiagnostics {
    bool runtimeTokenPresent = false;
    bool lastRegisteredTokenPresent = false;
    bool syncInFlight = false;
    int64_t lastAttemptMs = 0;
    int64_t lastSuccessMs = 0;
    std::optional<QString> lastError;

    QString statusCode() const { return QStringLiteral("firebase_not_ready"); }
    QStringList technicalLines() const;
};

// "never" below 1, else the local date and time in ISO 8601.
QString pushDiagnosticsIsoLabel(int64_t ms);

} // namespace quorvell
