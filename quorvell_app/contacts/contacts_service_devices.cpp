// Contacts' devices as the interface sees them: listing, verification and
// approval marks, the pinned account key, the "safety number changed" row
// posted when a known peer's devices change, and the certificate warning.

#include "contacts/contacts_service.h"

#include "contacts/contacts_host.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"

namespace quorvell {

namespace {

constexpr int64_t kSafetyNoticeWindowMs = 600'000;

// English, Russian, Ukrainian, Spanish, Portuguese, Brazilian Portuguese,
// French, German.
const QStringList& safetyNumberChangedTexts()
{
    static const QStringList texts{
        QStringLiteral("🔒 This contact's safety number changed — they likely reinstalled the app or switched "
                       "devices. If unsure, re-verify the contact."),
        QStringLiteral("🔒 Номер безопасности этого контакта изменился — вероятно, он переустановил приложение или "
                       "сменил устройство. Если сомневаетесь, подтвердите контакт заново."),
        QStringLiteral("🔒 Номер безпеки цього контакту змінився — імовірно, він перевстановив застосунок або змінив "
                       "пристрій. Якщо сумніваєтесь, підтвердьте контакт знову."),
        QStringLiteral("🔒 El número de seguridad de este contacto cambió: probablemente reinstaló la app o cambió de "
                       "dispositivo. Si tienes dudas, vuelve a verificarlo."),
        QStringLiteral("🔒 O número de segurança deste contacto mudou — provavelmente reinstalou a app ou mudou de "
                       "dispositivo. Em caso de dúvida, verifique novamente."),
        QStringLiteral("🔒 O número de segurança deste contato mudou — provavelmente reinstalou o app ou trocou de "
                       "dispositivo. Na dúvida, verifique novamente."),
        QStringLiteral("🔒 Le numéro de sécurité de ce contact a changé — il a probablement réinstallé l’app ou changé "
                       "d’appareil. En cas de doute, revérifiez le contact."),
        QStringLiteral("🔒 Die Sicherheitsnummer dieses Kontakts hat sich geändert – wahrscheinlich App neu installiert "
                       "oder Gerät gewechselt. Im Zweifel den Kontakt neu verifizieren."),
    };
    return texts;
}

} // namespace

QCoro::Task<void> ContactsService::refreshContactDevices(QString profileId)
{
    if (_host.contactsStore() == nullptr || !_host.contactsKeysAvailable()) {
        co_return;
    }
    if (_host.contactsTransportBlocked()) {
        throw ContactActionFailure(ContactActionFailureCode::transportBlocked);
    }
    std::exception_ptr failure;
    try {
        co_await _delivery.refreshContactDevices(profileId.trimmed());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        throw describeContactActionFailure(failure, ContactActionFailureCode::serviceUnavailable);
    }
}

QCoro::Task<std::vector<ContactDevice>> ContactsService::listContactDevices(QString profileId)
{
    AppDb* db = _host.contactsStore();
    const QString peer = profileId.trimmed();
    if (db == nullptr || peer.isEmpty()) {
        co_return {};
    }
    const DbRows rows = co_await db->contacts().contactDevicesList(peer);
    std::vector<ContactDevice> out;
    for (const DbRow& row : rows) {
        out.push_back(
            {peer, row.text(u"device_id"), row.text(u"identity_key_pub_b64"), row.optInt(u"verified_at_ms"), false});
    }
    // Refused devices are not stored; the interface still lists them, with
    // the warning.
    for (const QString& device : _delivery.certificateRejectedDevices(peer)) {
        out.push_back({peer, device, QString(), std::nullopt, true});
    }
    std::sort(
        out.begin(), out.end(), [](const ContactDevice& a, const ContactDevice& b) { return a.deviceId < b.deviceId; });
    co_return out;
}

QStringList ContactsService::certificateRejectedDevices(const QString& profileId) const
{
    return _delivery.certificateRejectedDevices(profileId);
}

QCoro::Task<void> ContactsService::approveUnverifiedContactDevices(QString profileId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString peer = profileId.trimmed();
    if (db == nullptr || peer.isEmpty()) {
        co_return;
    }
    const DbRows rows = co_await db->contacts().contactDevicesList(peer);
    for (const DbRow& row : rows) {
        const QString device = row.text(u"device_id").trimmed();
        if (device.isEmpty() || row.optInt(u"verified_at_ms").has_value()) {
            continue;
        }
        co_await db->contacts().contactDeviceMarkApproved(device, peer);
        if (!alive) {
            co_return;
        }
    }
    _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("unverified_devices_approved"),
        {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
}

QCoro::Task<void> ContactsService::markContactDeviceVerified(QString deviceId, QString profileId)
{
    AppDb* db = _host.contactsStore();
    const QString peer = profileId.trimmed();
    const QString device = deviceId.trimmed();
    if (db == nullptr || peer.isEmpty() || device.isEmpty()) {
        co_return;
    }
    co_await db->contacts().contactDeviceMarkVerified(device, peer);
    _changed(peer);
}

QCoro::Task<bool> ContactsService::contactWasEverVerified(QString profileId)
{
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        co_return false;
    }
    try {
        co_return co_await db->contacts().contactWasEverVerified(profileId.trimmed());
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> ContactsService::contactAccountIdentityPubB64(QString profileId)
{
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        co_return std::nullopt;
    }
    try {
        co_return co_await db->contacts().contactAccountIdentityPinned(profileId.trimmed());
    } catch (...) {
    }
    co_return std::nullopt;
}

void ContactsService::setBlockUnverified(bool value)
{
    _host.contactsSetBlockUnverified(value);
}

void ContactsService::contactDevicesChanged(
    const QString& peerProfileId, const QStringList& newDeviceIds, const QStringList& rotatedDeviceIds)
{
    Q_UNUSED(newDeviceIds);
    Q_UNUSED(rotatedDeviceIds);
    if (_stopped) {
        return;
    }
    detach(_insertSafetyNumberChangedNotice(peerProfileId), &_ctx.diag(), "safety_number_notice");
    _changed(peerProfileId);
}

void ContactsService::contactDeviceCertificateRejected(const QString& peerProfileId, const QStringList& deviceIds)
{
    if (_stopped) {
        return;
    }
    _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("device_cert_rejected"),
        {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
            {QStringLiteral("count"), static_cast<qlonglong>(deviceIds.size())}});
    _changed(peerProfileId);
}

QCoro::Task<void> ContactsService::_insertSafetyNumberChangedNotice(QString profileId)
{
    auto alive = _lifetime.token();
    try {
        AppDb* db = _host.contactsStore();
        const QString own = _host.contactsOwnDeviceId();
        const ContentCryptoProvider* cipher = _host.contactsContentCipher();
        const QString peer = profileId.trimmed();
        if (db == nullptr || own.isEmpty() || cipher == nullptr || peer.isEmpty()
            || peer.startsWith(QLatin1String(kRoomConvoPrefix)) || peer.startsWith(QLatin1String(kDeviceConvoPrefix))) {
            co_return;
        }
        const int64_t now = _ctx.clock().nowMs();
        const QString eventId = QStringLiteral("local:safetynum:") + peer + QLatin1Char(':')
            + QString::number(now / kSafetyNoticeWindowMs);
        if ((co_await db->events().eventGet(eventId)).has_value() || !alive) {
            co_return;
        }
        auto event = std::make_shared<SystemEventV1>();
        event->eventId = freshUuid();
        event->text = _host.contactsLocalizedText(safetyNumberChangedTexts());
        const QString payloadEventId = event->eventId;
        std::vector<E2eEventPtr> events;
        events.push_back(std::move(event));
        const E2ePayloadV1 payload(own, now, std::move(events));
        db = _host.contactsStore();
        cipher = _host.contactsContentCipher();
        if (db == nullptr || cipher == nullptr) {
            co_return;
        }
        EventInsert row;
        row.eventId = eventId;
        row.convoId = peer;
        row.type = QStringLiteral("sys");
        row.senderDeviceId = own;
        row.ciphertextB64 = QString::fromLatin1(b64Encode(cipher->encrypt(payload.encode())));
        row.createdAtMs = now;
        row.localState = QStringLiteral("sent");
        row.payloadEventId = payloadEventId;
        co_await db->conversations().convoEnsure1to1(peer);
        co_await db->events().insertEvent(row);
        co_await db->conversations().convoTouch(peer, now);
        if (alive) {
            _host.contactsChanged("conversation", peer);
        }
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("safety_notice_failed"),
            {{QStringLiteral("reason"), QString::fromUtf8(typeid(e).name())}});
    }
}

} // namespace quorvell
