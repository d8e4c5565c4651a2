#include "sessions/session_errors.h"

namespace quorvell {

SessionCasConflictException::SessionCasConflictException(const QString& peerDeviceId)
    : std::runtime_error("SessionCasConflictException(" + std::to_string(peerDeviceId.size()) + ")")
    , _peerDeviceId(peerDeviceId)
{
}

SpentHandshakeReplayException::SpentHandshakeReplayException(const QString& peerDeviceId)
    : std::runtime_error("SpentHandshakeReplayException(spent_handshake_replay: " + peerDeviceId.toStdString() + ")")
    , _peerDeviceId(peerDeviceId)
{
}

EpochAheadException::EpochAheadException(int64_t wireEpoch, int64_t localEpoch)
    : std::runtime_error("EpochAheadException(epoch_ahead: wire=" + std::to_string(wireEpoch)
        + " local=" + std::to_string(localEpoch) + ")")
    , _wireEpoch(wireEpoch)
    , _localEpoch(localEpoch)
{
}

HandshakeAuthRejectedException::HandshakeAuthRejectedException(const QString& outcome, const QString& peerDeviceId)
    : crypto::StateError("handshake auth rejected (" + outcome.toStdString() + ") for " + peerDeviceId.toStdString())
    , _outcome(outcome)
    , _peerDeviceId(peerDeviceId)
{
}

} // namespace quorvell
