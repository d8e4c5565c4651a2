#pragma once

// Messages carried by hand when no server is reachable: the sender writes
// the sealed envelopes that wait in its outbox for one conversation into a
// signed envelope file; the receiver checks the file and puts the envelopes
// meant for this device into the inbox quarantine, whose replay opens them
// like relayed ones.

#include "crypto/primitives.h"

#include "session/session_service.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

namespace quorvell {

class AppDb;
class RuntimeContext;

class OfflineEnvelopeHost {
public:
    virtual ~OfflineEnvelopeHost() = default;
    // The open store, or null.
    virtual AppDb* offlineStore() = 0;
    virtual QString offlineProfileId() const = 0;
    virtual QString offlineDeviceId() const = 0;
    virtual QCoro::Task<crypto::Ed25519KeyPair> offlineIdentityKeyPair() = 0;
    // Opens every quarantined envelope again, like delivered ones.
    virtual QCoro::Task<void> offlineReplayAllQuarantine() = 0;
    virtual void offlineNotifyChanged() = 0;
};

// "state not ready": no open store or no ids.
class OfflineEnvelopeStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OfflineEnvelopeService final : public SessionService {
public:
    const char* serviceName() const override { return "offline_envelopes"; }

    static constexpr int64_t kExportWindowMs = 604'800'000; // 7 days

    OfflineEnvelopeService(RuntimeContext& ctx, OfflineEnvelopeHost& host);

    // The file's bytes, or none when nothing of the conversation waits.
    QCoro::Task<std::optional<QByteArray>> exportOfflineEnvelopes(QString convoId);
    // The number of envelopes taken in. A file that does not parse or verify
    // throws EnvelopeFileException and stores nothing.
    QCoro::Task<int> importOfflineEnvelopes(QByteArray fileBytes);

private:
    RuntimeContext& _ctx;
    OfflineEnvelopeHost& _host;
};

} // namespace quorvell
