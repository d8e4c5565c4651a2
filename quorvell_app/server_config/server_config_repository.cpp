#include "server_config/server_config_repository.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"

#include <algorithm>

namespace quorvell {

ServerConfigRepository::ServerConfigRepository(RuntimeContext& ctx, std::shared_ptr<ServerConfigSource> source,
    std::shared_ptr<ConfigIssuedAtStore> maxIssuedAt, ConfigKeys keys)
    : _ctx(ctx)
    , _source(std::move(source))
    , _maxIssuedAt(std::move(maxIssuedAt))
    , _keys(std::move(keys))
{
}

ServerConfigRepository::~ServerConfigRepository() = default;

QCoro::Task<void> ServerConfigRepository::refresh()
{
    const LifetimeToken alive = _lifetime.token();
    try {
        co_await _refresh(alive);
    } catch (const std::exception& e) {
        if (alive) {
            _ctx.diag().event(QStringLiteral("server_config"), QStringLiteral("refresh_failed"),
                {{QStringLiteral("reason"), classifyShortReason(e)}, {QStringLiteral("error"), shortErrorTag(e)}});
        }
    } catch (...) {
    }
}

QCoro::Task<void> ServerConfigRepository::_refresh(LifetimeToken alive)
{
    auto source = _source;
    Json document = co_await source->getConfig();
    if (!alive) {
        co_return;
    }
    if (!document.is_object()) {
        throw std::runtime_error("getConfig returned invalid json payload");
    }
    co_await _rejectStaleConfig(document, alive);
    if (!alive) {
        co_return;
    }
    try {
        _applyBlocks(document);
    } catch (...) {
        // Families replaced before the failure keep their new records.
        _ctx.changes().add(QLatin1String(kChange));
        throw;
    }
    _ctx.changes().add(QLatin1String(kChange));
}

QCoro::Task<void> ServerConfigRepository::_rejectStaleConfig(Json document, LifetimeToken alive)
{
    // The payload's issue time counts only when its signature verifies.
    const std::optional<int64_t> issuedAtMs = verifiedPayloadIssuedAtMs(document, _keys);

    auto store = _maxIssuedAt;
    int64_t storedMax = 0;
    bool readFailed = false;
    try {
        const std::optional<QString> raw = co_await store->read();
        if (raw) {
            bool ok = false;
            const qlonglong v = raw->trimmed().toLongLong(&ok, 10);
            storedMax = ok ? v : 0;
        }
    } catch (...) {
        readFailed = true;
    }
    if (!alive) {
        co_return;
    }
    const int64_t newestAccepted = std::max(storedMax, _acceptedMaxMs);

    // Without a verified issue time, or without the stored maximum, the age of
    // the document is unknown: it may only fill a device that never accepted
    // a dated document.
    if (!issuedAtMs || readFailed) {
        if (readFailed || newestAccepted > 0) {
            _ctx.diag().event(QStringLiteral("server_auth"), QStringLiteral("config_freshness_unknown"),
                {{QStringLiteral("why"),
                    readFailed ? QStringLiteral("keychain_read_failed") : QStringLiteral("payload_unverified")}});
            throw StaleConfigError();
        }
        co_return;
    }

    const int64_t issued = *issuedAtMs;
    if (issued < newestAccepted - kStaleToleranceMs) {
        _ctx.diag().event(QStringLiteral("server_auth"), QStringLiteral("stale_config"),
            {{QStringLiteral("behind_s"), static_cast<qlonglong>((newestAccepted - issued) / 1000)}});
        throw StaleConfigError();
    }
    if (issued > storedMax) {
        try {
            co_await store->write(QString::number(issued));
        } catch (...) {
            // The in-memory maximum still guards this run.
        }
        if (!alive) {
            co_return;
        }
    }
    _acceptedMaxMs = std::max(_acceptedMaxMs, issued);
}

void ServerConfigRepository::_applyBlocks(const Json& doc)
{
    const ConfigKeys& k = _keys;
    // The update block only has to pass its checks here; the controller reads
    // update information on its own path.
    (void)AppUpdateInfo::fromSignedConfig(doc, verifyUpdateSignature(doc, k));

    _reliabilityFlags = ReliabilityFlags::fromConfigResponse(doc, verifyReliabilitySignature(doc, k));

    _identityFlags = IdentityFlags::fromConfigResponse(doc, verifyIdentitySignature(doc, k));
    _identityResolved = true;

    _roomFlags = RoomFlags::fromConfigResponse(doc, verifyRoomsSignature(doc, k));
    _roomsResolved = true;

    _rooms2Flags = Rooms2Flags::fromConfigResponse(doc, verifyRooms2Signature(doc, k));

    _handshakeFlags = HandshakeFlags::fromConfigResponse(doc, verifyHandshakeSignature(doc, k));
    _handshakeResolved = true;

    _handshakeAuthEnforceDisabled = verifiedHandshakeAuthEnforceDisabled(doc, k);
    _handshakeAuthRequireAll = verifiedHandshakeAuthRequireAll(doc, k);

    _multideviceFlags = MultideviceFlags::fromConfigResponse(doc, verifyMultideviceSignature(doc, k));
    _multideviceResolved = true;

    _callFlags = CallFlags::fromConfigResponse(doc, verifyCallsSignature(doc, k));
    _callsResolved = true;

    _disappearingFlags = DisappearingFlags::fromConfigResponse(doc, verifyDisappearingSignature(doc, k));
    _disappearingResolved = true;

    _privacyFlags = PrivacyFlags::fromConfigResponse(doc, verifyPrivacySignature(doc, k));
    _privacyResolved = true;

    _mediaFlags = MediaFlags::fromConfigResponse(doc, verifyMediaSignature(doc, k));
    _mediaResolved = true;

    _client2Flags = Client2Flags::fromConfigResponse(doc, verifyClient2Signature(doc, k));
    _client2Resolved = true;

    _client3Flags = Client3Flags::fromConfigResponse(doc, verifyClient3Signature(doc, k));
    _client3Resolved = true;

    _heal1Flags = Heal1Flags::fromConfigResponse(doc, verifyHeal1Signature(doc, k));
    _heal1Resolved = true;

    _calls2Flags = Calls2Flags::fromConfigResponse(doc, verifyCalls2Signature(doc, k));
    _calls2Resolved = true;

    _stickerFlags = StickerFlags::fromConfigResponse(doc, verifyStickersSignature(doc, k));
    _stickersResolved = true;

    _prekeyFlags = PrekeyFlags::fromConfigResponse(doc, verifyPrekeysSignature(doc, k));
    _prekeysResolved = true;

    _serverAuthVerified = verifyServerAuthSignature(doc, k);
    _serverAuthFlags = ServerAuthFlags::fromConfigResponse(doc, _serverAuthVerified);
    _serverAuthResolved = true;

    _transportFlags = TransportFlags::fromConfigResponse(doc, verifyTransportSignature(doc, k));
    _transportResolved = true;

    _supportConfig = SupportConfig::fromConfigResponse(doc, verifySupportSignature(doc, k));
}

} // namespace quorvell
