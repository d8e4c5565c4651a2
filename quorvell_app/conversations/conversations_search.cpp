// In-chat search: the newest events of a conversation are decrypted on a
// worker (texts cached across searches), delete commands and hidden
// commands left out, and every occurrence of the query in what the user
// would see is a hit, placed in the displayed text with spoilers masked.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/worker_run.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/command_text.h"
#include "messaging/plain_preview_text.h"
#include "models/payload_events_v1.h"
#include "ratchet/wire_v1.h"
#include "ratchet/wire_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int kSearchDecryptBatch = 500;
const QLatin1String kDeletePrefix("__quorvell_delete__:");

struct SearchCipher {
    QString eventId;
    QString localCiphertextB64;
    QString ciphertextB64;
};

std::optional<QByteArray> searchB64(const QString& text)
{
    return b64Decode(text.toLatin1());
}

ChatSearchPlain searchPlainOf(const E2ePayloadV1& payload)
{
    ChatSearchPlain plain;
    if (payload.events.empty()) {
        return plain;
    }
    const E2eEventPtr& first = payload.events.front();
    if (auto msg = std::dynamic_pointer_cast<const MsgEventV1>(first)) {
        plain.text = msg->text;
    } else if (auto sys = std::dynamic_pointer_cast<const SystemEventV1>(first)) {
        plain.text = sys->text;
    } else if (auto att = std::dynamic_pointer_cast<const AttachmentEventV1>(first)) {
        plain.attachment = true;
        plain.caption = att->caption.value_or(QString()).trimmed();
        plain.voice = att->videoNote || att->mime.value_or(QString()).toLower().startsWith(QLatin1String("audio/"))
            || (att->waveform && !att->waveform->empty());
    }
    return plain;
}

// On the worker: one event's plain content, none when it cannot be read.
std::optional<ChatSearchPlain> decryptForSearch(const SearchCipher& c, const ContentCryptoProvider& crypto)
{
    try {
        if (!c.localCiphertextB64.isEmpty()) {
            const auto sealed = searchB64(c.localCiphertextB64);
            if (!sealed) {
                return std::nullopt;
            }
            return searchPlainOf(E2ePayloadV1::decode(crypto.decrypt(*sealed)));
        }
        const auto bytes = searchB64(c.ciphertextB64);
        // A row that has only its ratchet wire cannot be read any more.
        if (!bytes || RatchetWireV3::tryDecode(*bytes) || RatchetWireV1::tryDecode(*bytes)) {
            return std::nullopt;
        }
        const QByteArray opened = crypto.decrypt(*bytes);
        try {
            return searchPlainOf(E2ePayloadV1::decode(opened));
        } catch (...) {
        }
        ChatSearchPlain plain;
        plain.text = QString::fromUtf8(opened);
        return plain;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<QList<ChatSearchHit>> ConversationsService::searchChatMatches(
    QString convoId, std::function<bool()> isCancelled, QString query, int scanLimit, int limit)
{
    QList<ChatSearchHit> hits;
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty() || limit < 1) {
        co_return hits;
    }
    const QString needle = trimmed.toLower();
    const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };
    QPointer<ConversationsService> self(this);
    QElapsedTimer total;
    total.start();

    QList<ChatEvent> events = co_await loadEvents(convoId, true, std::nullopt, scanLimit);
    if (!self) {
        co_return QList<ChatSearchHit>();
    }
    const qint64 loadMs = total.elapsed();

    // First pass: the texts, from the cache or decrypted on a worker in
    // batches (cancellation is noticed between events and batches).
    QHash<QString, ChatSearchPlain> texts;
    std::vector<ChatDeleteCommandRef> deletes;
    qsizetype next = 0;
    while (next < events.size()) {
        std::vector<SearchCipher> misses;
        std::vector<QString> missKeys;
        for (; next < events.size() && static_cast<int>(misses.size()) < kSearchDecryptBatch; ++next) {
            if (cancelled()) {
                co_return QList<ChatSearchHit>();
            }
            const ChatEvent& e = events[next];
            const QString cipher
                = e.localCiphertextB64.value_or(QString()).isEmpty() ? e.ciphertextB64 : *e.localCiphertextB64;
            const QString key = ChatSearchTextCache::keyFor(e.eventId, cipher);
            if (const ChatSearchPlain* cached = _searchPlainTextCache.find(key)) {
                texts.insert(e.eventId, *cached);
                continue;
            }
            misses.push_back({e.eventId, e.localCiphertextB64.value_or(QString()), e.ciphertextB64});
            missKeys.push_back(key);
        }
        if (misses.empty()) {
            continue;
        }
        ContentCryptoProvider* crypto = _crypto();
        if (!crypto) {
            continue;
        }
        std::shared_ptr<const ContentCryptoProvider> own = crypto->copyForWorker();
        std::function<std::vector<std::optional<ChatSearchPlain>>()> job = [own, misses] {
            std::vector<std::optional<ChatSearchPlain>> out;
            out.reserve(misses.size());
            for (const SearchCipher& c : misses) {
                out.push_back(decryptForSearch(c, *own));
            }
            return out;
        };
        const std::vector<std::optional<ChatSearchPlain>> opened
            = co_await runOnWorker<std::vector<std::optional<ChatSearchPlain>>>(std::move(job));
        if (!self) {
            co_return QList<ChatSearchHit>();
        }
        for (size_t i = 0; i < opened.size(); ++i) {
            if (opened[i]) {
                _searchPlainTextCache.insert(missKeys[i], *opened[i]);
                texts.insert(misses[i].eventId, *opened[i]);
            }
        }
    }
    for (const ChatEvent& e : events) {
        const auto it = texts.constFind(e.eventId);
        if (it != texts.cend() && it->text.startsWith(kDeletePrefix)) {
            deletes.push_back({e.localState, e.senderDeviceId, it->text});
        }
    }
    QSet<QString> deleted;
    if (!deletes.empty()) {
        deleted = co_await _host.conversationsAuthorizeDeleteForAll(convoId, std::move(deletes));
        if (!self) {
            co_return QList<ChatSearchHit>();
        }
    }

    // Senders of other devices, looked up once per search.
    QStringList otherDevices;
    for (const ChatEvent& e : events) {
        if (texts.contains(e.eventId) && !e.senderDeviceId.isEmpty()
            && !_host.conversationsIsOwnDevice(e.senderDeviceId) && !otherDevices.contains(e.senderDeviceId)) {
            otherDevices.push_back(e.senderDeviceId);
        }
    }
    QHash<QString, QString> profiles;
    for (const QString& device : otherDevices) {
        AppDb* store = _store();
        if (!store) {
            break;
        }
        std::optional<QString> profile;
        try {
            profile = co_await store->contacts().deviceProfileCached(device);
        } catch (...) {
            profile.reset();
        }
        if (!self) {
            co_return QList<ChatSearchHit>();
        }
        if (profile) {
            profiles.insert(device, *profile);
        }
    }
    const QString ownProfile = _host.conversationsProfileId().value_or(QString());

    // Second pass, newest first, so a search cut off by the limit keeps the
    // newest occurrences.
    for (const ChatEvent& e : events) {
        if (cancelled()) {
            co_return QList<ChatSearchHit>();
        }
        if (hits.size() >= limit) {
            break;
        }
        const auto it = texts.constFind(e.eventId);
        if (it == texts.cend()) {
            continue;
        }
        const ChatSearchPlain& plain = *it;
        if (deleted.contains(e.payloadEventId.value_or(QString()).trimmed()) || plain.text.startsWith(kDeletePrefix)) {
            continue;
        }
        if (isHiddenMessageControlText(plain.text)) {
            continue;
        }
        QString searchable;
        if (e.type == QLatin1String("att")) {
            // Voice messages are found by their transcript, which this build
            // does not cache yet: only captions are searched.
            searchable = plain.attachment ? plain.caption : QString();
        } else {
            searchable = visibleMessageText(plain.text);
        }
        if (searchable.isEmpty()) {
            continue;
        }
        const ChatSearchableView view = chatSearchableView(searchable);
        const QList<int> starts = chatSearchOccurrences(view, needle, limit - static_cast<int>(hits.size()));
        if (starts.isEmpty()) {
            continue;
        }
        const bool own = _host.conversationsIsOwnDevice(e.senderDeviceId);
        std::optional<QString> sender;
        if (own) {
            sender = ownProfile;
        } else {
            const QString p = profiles.value(e.senderDeviceId).trimmed();
            if (!p.isEmpty()) {
                sender = p;
            }
        }
        for (const int start : starts) {
            hits.push_back(
                ChatSearchHit{e.eventId, e.payloadEventId, view.maskedText, start, e.createdAtMs, sender, own});
        }
    }
    std::stable_sort(hits.begin(), hits.end(), [](const ChatSearchHit& a, const ChatSearchHit& b) {
        return a.createdAtMs != b.createdAtMs ? a.createdAtMs < b.createdAtMs : a.start < b.start;
    });
    _ctx.diag().event(QStringLiteral("search"), QStringLiteral("chat_matches_done"),
        {{QStringLiteral("ms"), total.elapsed()}, {QStringLiteral("load_ms"), loadMs},
            {QStringLiteral("rows"), static_cast<qint64>(events.size())}, {QStringLiteral("scan_limit"), scanLimit},
            {QStringLiteral("hits"), static_cast<qint64>(hits.size())}});
    co_return hits;
}

} // namespace quorvell
