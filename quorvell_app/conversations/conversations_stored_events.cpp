// The plain content of stored events for screens, search and previews. A
// row is read from its local copy under the content key; a ratchet wire is
// never opened again here: its message keys were spent when it arrived, and
// stepping the ratchet outside the inbound path would corrupt the session.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/base64.h"
#include "core/json.h"
#include "crypto/content_crypto_provider.h"
#include "models/payload_events_v1.h"
#include "ratchet/wire_v1.h"
#include "ratchet/wire_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"

#include <QPointer>

namespace quorvell {

namespace {

const QString kPlaceholder = QString(QChar(0x2026));
constexpr int kEditedCacheLimit = 100;

QString attachmentLabel(const AttachmentEventV1& att)
{
    const QString mime = att.mime.value_or(QString()).toLower();
    if (mime.startsWith(QLatin1String("image/"))) {
        return QStringLiteral("📷");
    }
    if (mime.startsWith(QLatin1String("video/"))) {
        return QStringLiteral("🎬");
    }
    if (mime == QLatin1String("audio/ogg") || mime == QLatin1String("audio/opus")
        || mime.startsWith(QLatin1String("audio/webm")) || mime == QLatin1String("audio/3gpp")
        || mime == QLatin1String("audio/amr")) {
        return QStringLiteral("🎤");
    }
    if (mime.startsWith(QLatin1String("audio/"))) {
        return att.waveform.has_value() ? QStringLiteral("🎤") : QStringLiteral("🎵");
    }
    return QStringLiteral("📎");
}

QString stickerLabel(const StickerEventV1& sticker, bool russian)
{
    const QString word = russian ? QStringLiteral("Стикер") : QStringLiteral("Sticker");
    const QString emoji = sticker.emojiHint.trimmed();
    if (!emoji.isEmpty()) {
        return word + QLatin1Char(' ') + emoji;
    }
    const QString label = sticker.label.trimmed();
    if (!label.isEmpty()) {
        return word + QStringLiteral(" · ") + label;
    }
    return word;
}

std::optional<QByteArray> decodeB64(const QString& text)
{
    const std::optional<QByteArray> bytes = b64Decode(text.toLatin1());
    if (!bytes) {
        return std::nullopt;
    }
    return QByteArray(bytes->constData(), bytes->size());
}

} // namespace

QString ConversationsService::_renderFirstEvent(const E2ePayloadV1& payload) const
{
    if (payload.events.empty()) {
        return kPlaceholder;
    }
    const E2eEventPtr& first = payload.events.front();
    if (auto msg = std::dynamic_pointer_cast<const MsgEventV1>(first)) {
        return msg->text;
    }
    if (auto sys = std::dynamic_pointer_cast<const SystemEventV1>(first)) {
        return sys->text.isEmpty() ? kPlaceholder : sys->text;
    }
    if (auto sticker = std::dynamic_pointer_cast<const StickerEventV1>(first)) {
        return stickerLabel(*sticker, _host.conversationsRussianSystemText());
    }
    if (auto att = std::dynamic_pointer_cast<const AttachmentEventV1>(first)) {
        return attachmentLabel(*att);
    }
    return kPlaceholder;
}

QCoro::Task<QString> ConversationsService::decryptPlainAsync(ChatEvent event)
{
    try {
        const QString local = event.localCiphertextB64.value_or(QString());
        if (!local.isEmpty()) {
            if (!_crypto()) {
                co_return kPlaceholder;
            }
            const std::optional<QByteArray> sealed = decodeB64(local);
            if (!sealed) {
                co_return kPlaceholder;
            }
            co_return _renderFirstEvent(E2ePayloadV1::decode(_crypto()->decrypt(*sealed)));
        }
        const std::optional<QByteArray> bytes = decodeB64(event.ciphertextB64);
        if (!bytes) {
            co_return kPlaceholder;
        }
        // A row that has only its ratchet wire cannot be read any more.
        if (RatchetWireV3::tryDecode(*bytes) || RatchetWireV1::tryDecode(*bytes)) {
            co_return kPlaceholder;
        }
        if (!_crypto()) {
            co_return kPlaceholder;
        }
        const QByteArray opened = _crypto()->decrypt(*bytes);
        try {
            co_return _renderFirstEvent(E2ePayloadV1::decode(opened));
        } catch (...) {
        }
        co_return QString::fromUtf8(opened);
    } catch (...) {
    }
    co_return kPlaceholder;
}

QCoro::Task<E2eEventPtr> ConversationsService::payloadEventForChatEvent(ChatEvent event)
{
    if (!_store() || !_crypto()) {
        co_return E2eEventPtr{};
    }
    QPointer<ConversationsService> self(this);
    try {
        const std::optional<DbRow> row = co_await _store()->events().eventGet(event.eventId);
        if (!self || !_crypto()) {
            co_return E2eEventPtr{};
        }
        const QString local = row ? row->text(u"local_ciphertext_b64") : event.localCiphertextB64.value_or(QString());
        if (!local.isEmpty()) {
            const std::optional<QByteArray> sealed = decodeB64(local);
            if (sealed) {
                const E2ePayloadV1 payload = E2ePayloadV1::decode(_crypto()->decrypt(*sealed));
                E2eEventPtr first;
                if (!payload.events.empty()) {
                    first = payload.events.front();
                }
                co_return first;
            }
        }
    } catch (...) {
    }
    try {
        const std::optional<QByteArray> bytes = decodeB64(event.ciphertextB64);
        if (bytes && _crypto()) {
            const E2ePayloadV1 payload = E2ePayloadV1::decode(_crypto()->decrypt(*bytes));
            E2eEventPtr first;
            if (!payload.events.empty()) {
                first = payload.events.front();
            }
            co_return first;
        }
    } catch (...) {
    }
    co_return E2eEventPtr{};
}

QCoro::Task<QSet<QString>> ConversationsService::editedPayloadIds(QString convoId)
{
    const QString id = convoId.trimmed();
    if (_readMarks.editedCache.contains(id)) {
        co_return _readMarks.editedCache.value(id);
    }
    if (!_store()) {
        co_return QSet<QString>{};
    }
    QPointer<ConversationsService> self(this);
    QSet<QString> ids;
    try {
        const std::optional<QString> stored = co_await _store()->kv().localKvGet(QStringLiteral("edited_v1:") + id);
        if (stored && !stored->isEmpty()) {
            const Json list = parseJsonOrThrow(stored->toUtf8());
            if (list.is_array()) {
                for (const Json& item : list) {
                    if (item.is_string()) {
                        ids.insert(QString::fromStdString(item.get<std::string>()));
                    }
                }
            }
        }
    } catch (...) {
        ids.clear();
    }
    if (!self) {
        co_return ids;
    }
    if (_readMarks.editedCache.size() > kEditedCacheLimit && !_readMarks.editedCacheOrder.isEmpty()) {
        _readMarks.editedCache.remove(_readMarks.editedCacheOrder.takeFirst());
    }
    if (!_readMarks.editedCache.contains(id)) {
        _readMarks.editedCacheOrder << id;
    }
    _readMarks.editedCache.insert(id, ids);
    co_return ids;
}

void ConversationsService::noteEditedPayloadIds(const QString& convoId, const QSet<QString>& ids)
{
    const QString id = convoId.trimmed();
    if (!_readMarks.editedCache.contains(id)) {
        _readMarks.editedCacheOrder << id;
    }
    _readMarks.editedCache.insert(id, ids);
}

} // namespace quorvell
