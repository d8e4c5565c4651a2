// The records a restore reads after opening its envelope (safe backup, its
// contacts, recovery kit, table snapshot and its rows) and the guardian
// records of social recovery, on an arbitrary JSON object; the request code
// and a restored file's path on the input as text. Each refuses with the
// error type it names; a record that reads writes back to a text that reads
// to the same record.

#include "backup/recovery_kit.h"
#include "backup/restore_payload_validation.h"
#include "backup/safe_backup.h"
#include "backup/social_recovery.h"
#include "core/json.h"
#include "security/security_errors.h"
#include "storage/app_db_snapshots.h"
#include "storage/db_errors.h"

#include <cstddef>
#include <cstdint>

namespace {

using quorvell::Json;

// A record that reads must read back from its own JSON unchanged.
template <class Record> void roundTrip(const Record& record)
{
    const Json written = record.toJson();
    const auto again = Record::tryParse(written);
    if (!again || again->toJson() != written) {
        __builtin_trap();
    }
}

template <class Record> void readGuardianRecord(const Json& input)
{
    try {
        if (const auto record = Record::tryParse(input)) {
            roundTrip(*record);
        }
    } catch (const quorvell::SecurityTypeError&) {
    }
}

void readSnapshot(const Json& input)
{
    using namespace quorvell;
    const Json* snapshot = json::member(input, "db_snapshot");
    try {
        validateSafeBackupDbSnapshot(snapshot, QStringLiteral("Safe backup"));
    } catch (const SecurityStateError&) {
    }
    if (snapshot == nullptr || !snapshot->is_object()) {
        return;
    }
    (void)sanitizeSafeBackupDbSnapshot(*snapshot);
    for (const auto& table : AppDbSnapshots::snapshotTableColumns()) {
        const Json* rows = json::strictArray(*snapshot, table.table);
        if (rows == nullptr) {
            continue;
        }
        for (const Json& row : *rows) {
            try {
                AppDbSnapshots::_validateSnapshotRow(table.columns, row, QString::fromLatin1(table.table));
            } catch (const StoreStateError&) {
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const QString text = QString::fromUtf8(bytes);
    if (const auto code = RecoveryRequestCode::tryParse(text)) {
        const auto again = RecoveryRequestCode::tryParse(code->encode());
        if (!again || again->profileId != code->profileId || again->nonce != code->nonce) {
            __builtin_trap();
        }
    }
    // A restored file's path never leaves its folder: not absolute, no drive,
    // no ".." segment.
    if (const auto path = normalizeSafeBackupRelativePath(text)) {
        if (path->startsWith(QLatin1Char('/')) || path->contains(QLatin1Char(':'))
            || path->split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
            __builtin_trap();
        }
    }

    const auto input = parseJsonObject(bytes);
    if (!input) {
        return 0;
    }
    try {
        const SafeBackupPlainV1 plain = SafeBackupPlainV1::fromJson(*input);
        const Json written = plain.toJson();
        if (SafeBackupPlainV1::fromJson(written).toJson() != written) {
            __builtin_trap();
        }
    } catch (const SecurityStateError&) {
    }
    try {
        (void)SafeBackupContactV1::fromJson(*input);
    } catch (const SecurityStateError&) {
    }
    try {
        const RecoveryKitPlainV1 kit = RecoveryKitPlainV1::fromJson(*input);
        const Json written = kit.toJson();
        if (RecoveryKitPlainV1::fromJson(written).toJson() != written) {
            __builtin_trap();
        }
    } catch (const SecurityStateError&) {
    }
    readSnapshot(*input);
    readGuardianRecord<GuardianShare>(*input);
    readGuardianRecord<GuardianRelease>(*input);
    readGuardianRecord<SocialRecoveryGuardianEntry>(*input);
    try {
        (void)SocialRecoveryGuardiansState::fromJson(*input);
    } catch (const SecurityTypeError&) {
    }
    return 0;
}
