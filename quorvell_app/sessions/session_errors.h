#pragma once

// Failures of the pairwise session managers that callers tell apart by type.

#include "crypto/crypto_errors.h"

#include <QString>

#include <cstdint>
#include <stdexcept>

namespace quorvell {

// A send's compare-and-swap kept losing to another writer of the session row.
// what() is "SessionCasConflictException(<length of the peer device id>)".
class SessionCasConflictException : public std::runtime_error {
public:
    explicit SessionCasConflictException(const QString& peerDeviceId);
    const QString& peerDeviceId() const { return _peerDeviceId; }

private:
    QString _peerDeviceId;
};

// A prekey wire repeats a handshake whose archived session can no longer open
// it; the handshake is not run again.
class SpentHandshakeReplayException : public std::runtime_error {
public:
    explicit SpentHandshakeReplayException(const QString& peerDeviceId);
    const QString& peerDeviceId() const { return _peerDeviceId; }

private:
    QString _peerDeviceId;
};

// A session wire from a newer session epoch than any this device holds.
class EpochAheadException : public std::runtime_error {
public:
    EpochAheadException(int64_t wireEpoch, int64_t localEpoch);
    int64_t wireEpoch() const { return _wireEpoch; }
    int64_t localEpoch() const { return _localEpoch; }

private:
    int64_t _wireEpoch;
    int64_t _localEpoch;
};

// The handshake's authentication refused it ("handshake auth rejected
// (<outcome>) for <peer>").
class HandshakeAuthRejectedException : public crypto::StateError {
public:
    HandshakeAuthRejectedException(const QString& outcome, const QString& peerDeviceId);
    const QString& outcome() const { return _outcome; }
    const QString& peerDeviceId() const { return _peerDeviceId; }

private:
    QString _outcome;
    QString _peerDeviceId;
};

} // namespace quorvell
