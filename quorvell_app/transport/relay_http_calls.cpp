// Relay group calls: the room's call, its participants and the media session.

#include "transport/relay_http_api.h"

#include "core/json.h"
#include "core/text.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace quorvell {

namespace {

QString callPath(const QString& roomId, const QString& callId, const QString& tail)
{
    return QStringLiteral("/v1/rooms/%1/call/%2").arg(urlPathSegment(roomId), urlPathSegment(callId)) + tail;
}

QString contractOrDefault(const QString& contract)
{
    const QString c = contract.trimmed();
    return c.isEmpty() ? QString::fromLatin1(kRoomMediaV1) : c;
}

bool knownContract(const QString& c)
{
    return c == QLatin1String(kRoomMediaV1) || c == QLatin1String(kRoomMediaE2eeV1);
}

} // namespace

RelayRoomCallContractMismatch::RelayRoomCallContractMismatch(
    const RelayHttpException& cause, QString requestedContract, QString relayContract)
    : RelayHttpException(cause)
    , _requested(contractOrDefault(requestedContract))
    , _relay(std::move(relayContract))
{
}

bool RelayRoomCallContractMismatch::isDowngrade() const
{
    return _requested == QLatin1String(kRoomMediaE2eeV1) && _relay != QLatin1String(kRoomMediaE2eeV1);
}

std::optional<QString> RelayRoomCallContractMismatch::retryContract() const
{
    if (isDowngrade() || !knownContract(_relay) || _relay == _requested) {
        return std::nullopt;
    }
    return _relay;
}

QString RelayRoomCallContractMismatch::userMessage() const
{
    if (isDowngrade()) {
        return QStringLiteral("This call is not end-to-end encrypted, so it was not joined. Ask the room's admins to "
                              "restart the call with encryption.");
    }
    return QStringLiteral("This call uses a media format this app cannot join.");
}

std::optional<QString> RelayRoomCallContractMismatch::contractIn(const QString& body)
{
    const qsizetype at = body.indexOf(QLatin1String(kMarker));
    if (at < 0) {
        return std::nullopt;
    }
    static const QRegularExpression name(QStringLiteral("^[a-z0-9_]*"));
    return name.match(body.mid(at + qsizetype(qstrlen(kMarker)))).captured(0);
}

void RelayHttpApi::_rethrowContractMismatch(const RelayHttpException& e, const QString& requestedContract)
{
    if (e.status() == 409 && e.body()) {
        if (auto contract = RelayRoomCallContractMismatch::contractIn(*e.body())) {
            throw RelayRoomCallContractMismatch(e, requestedContract, *contract);
        }
    }
}

QCoro::Task<RelayRoomCallSnapshot> RelayHttpApi::getRoomCall(QString roomId)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallGetMessage(device, room, ts, nonce);
    };
    const QUrl url
        = _withMediaContract(_address(QStringLiteral("/v1/rooms/") + urlPathSegment(room) + QStringLiteral("/call")),
            QString::fromLatin1(kRoomMediaE2eeV1));
    const Json answer = co_await _getSignedJson(builder, QStringLiteral("Relay room call get"), url);
    co_return RelayRoomCallSnapshot::fromJson(answer);
}

QCoro::Task<RelayRoomCallE2eeReadiness> RelayHttpApi::getRoomCallE2eeReadiness(QString roomId)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallGetMessage(device, room, ts, nonce);
    };
    const Json answer = co_await _getSignedJson(builder, QStringLiteral("Relay room call e2ee readiness"),
        _address(QStringLiteral("/v1/rooms/") + urlPathSegment(room) + QStringLiteral("/call/e2ee_readiness")));
    co_return RelayRoomCallE2eeReadiness::fromJson(answer);
}

QCoro::Task<RelayRoomCallMutationResult> RelayHttpApi::joinRoomCall(
    QString roomId, QString mediaType, bool videoEnabled, QString mediaContract)
{
    const QString room = roomId.trimmed();
    const QString contract = mediaContract.trimmed();
    const QString type = mediaType.trimmed().toLower() == u"video" ? QStringLiteral("video") : QStringLiteral("audio");
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, type, videoEnabled](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallJoinMessage(
            device, room, type, true, true, false, false, videoEnabled, false, ts, nonce);
    };
    Json body = Json::object();
    body["media_type"] = toStd(type);
    body["supports_video"] = true;
    body["supports_screen_share"] = true;
    body["muted"] = false;
    body["deafened"] = false;
    body["video_enabled"] = videoEnabled;
    body["screen_share_enabled"] = false;
    if (!contract.isEmpty()) {
        body["media_contract"] = toStd(contract);
    }
    Json answer;
    try {
        answer = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay room call join"),
            _address(QStringLiteral("/v1/rooms/") + urlPathSegment(room) + QStringLiteral("/call")));
    } catch (const RelayHttpException& e) {
        _rethrowContractMismatch(e, contract);
        throw;
    }
    co_return RelayRoomCallMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomCallMutationResult> RelayHttpApi::leaveRoomCall(QString roomId, QString callId)
{
    const QString room = roomId.trimmed();
    const QString call = callId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, call](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallLeaveMessage(device, room, call, ts, nonce);
    };
    const Json answer = co_await _postSignedJson(Json::object(), builder, QStringLiteral("Relay room call leave"),
        _address(callPath(room, call, QStringLiteral("/leave"))));
    co_return RelayRoomCallMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomCallMutationResult> RelayHttpApi::endRoomCall(QString roomId, QString callId)
{
    const QString room = roomId.trimmed();
    const QString call = callId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, call](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallEndMessage(device, room, call, ts, nonce);
    };
    const Json answer = co_await _postSignedJson(Json::object(), builder, QStringLiteral("Relay room call end"),
        _address(callPath(room, call, QStringLiteral("/end"))));
    co_return RelayRoomCallMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomCallMutationResult> RelayHttpApi::removeRoomCallParticipant(
    QString roomId, QString callId, QString participantDeviceId)
{
    const QString room = roomId.trimmed();
    const QString call = callId.trimmed();
    const QString participant = participantDeviceId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, call, participant](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallParticipantRemoveMessage(device, room, call, participant, ts, nonce);
    };
    const Json answer
        = co_await _postSignedJson(Json::object(), builder, QStringLiteral("Relay room call participant remove"),
            _address(callPath(room, call,
                QStringLiteral("/participants/") + urlPathSegment(participant) + QStringLiteral("/remove"))));
    co_return RelayRoomCallMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomCallMutationResult> RelayHttpApi::updateOwnRoomCallParticipant(QString roomId, QString callId,
    bool reconnecting, bool muted, bool deafened, bool videoEnabled, bool screenShareEnabled, bool speaking)
{
    const QString room = roomId.trimmed();
    const QString call = callId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, call, reconnecting, muted, deafened, videoEnabled, screenShareEnabled,
                                   speaking](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallSelfUpdateMessage(
            device, room, call, reconnecting, muted, deafened, videoEnabled, screenShareEnabled, speaking, ts, nonce);
    };
    Json body = Json::object();
    body["reconnecting"] = reconnecting;
    body["muted"] = muted;
    body["deafened"] = deafened;
    body["video_enabled"] = videoEnabled;
    body["screen_share_enabled"] = screenShareEnabled;
    body["speaking"] = speaking;
    const Json answer = co_await _postSignedJson(std::move(body), builder,
        QStringLiteral("Relay room call self update"), _address(callPath(room, call, QStringLiteral("/self"))));
    co_return RelayRoomCallMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomCallMediaSession> RelayHttpApi::getRoomCallMedia(
    QString roomId, QString callId, QString mediaContract)
{
    const QString room = roomId.trimmed();
    const QString call = callId.trimmed();
    const QString contract = mediaContract.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, call](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomCallMediaGetMessage(device, room, call, ts, nonce);
    };
    const QUrl url = _withMediaContract(_address(callPath(room, call, QStringLiteral("/media"))), contract);
    Json answer;
    try {
        answer = co_await _getSignedJson(builder, QStringLiteral("Relay room call media get"), url);
    } catch (const RelayHttpException& e) {
        _rethrowContractMismatch(e, contract);
        throw;
    }
    co_return RelayRoomCallMediaSession::fromJson(answer);
}

QCoro::Task<RelayRoomCallMediaSession> RelayHttpApi::joinRoomCallMedia(QString roomId, QString callId,
    QString mediaContract, bool publishAudio, bool publishVideo, bool publishScreenShare)
{
    const QString room = roomId.trimmed();
    const QString call = callId.trimmed();
    const QString contract = mediaContract.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder
        = [device, room, call, publishAudio, publishVideo, publishScreenShare](int64_t ts, const QString& nonce) {
              return AuthSigner::relayHttpRoomCallMediaJoinMessage(
                  device, room, call, publishAudio, publishVideo, publishScreenShare, true, ts, nonce);
          };
    Json body = Json::object();
    body["publish_audio"] = publishAudio;
    body["publish_video"] = publishVideo;
    body["publish_screen_share"] = publishScreenShare;
    body["subscribe_all"] = true;
    if (!contract.isEmpty()) {
        body["media_contract"] = toStd(contract);
    }
    const QString label = QStringLiteral("Relay room call media join");
    Json answer;
    try {
        answer = co_await _postSignedJson(
            std::move(body), builder, label, _address(callPath(room, call, QStringLiteral("/media/join"))));
    } catch (const RelayHttpException& e) {
        _rethrowContractMismatch(e, contract);
        throw;
    }
    const Json* media = relayOptionalObject(answer, "media");
    if (media == nullptr) {
        throw RelayHttpException(label, QStringLiteral("missing media session in response"));
    }
    co_return RelayRoomCallMediaSession::fromJson(*media);
}

} // namespace quorvell
