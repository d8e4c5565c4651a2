#include "commands/peer_command_rules.h"

#include "messaging/command_text.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QUrl>

#include <cctype>

namespace quorvell {

namespace {

const QString kGroupPrefix = QStringLiteral("group:");
const QString kRequestPrefix = QStringLiteral("req:");

std::optional<QString> trimmedOrNone(const QString& text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

CommandAuthorization refusal(const char* why, bool deferrable, const QString& senderPid)
{
    CommandAuthorization result;
    result.deferrable = deferrable;
    result.senderPid = senderPid;
    result.why = QString::fromLatin1(why);
    return result;
}

CommandAuthorization acceptance(const QString& convoId, const QString& senderPid)
{
    CommandAuthorization result;
    result.convoId = convoId;
    result.senderPid = senderPid;
    return result;
}

std::optional<QString> qrPieceUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// One URI component: trimmed, percent-decoded as UTF-8 ("+" stays), none
// when empty or malformed.
std::optional<QString> decodeQrPiece(QStringView piece)
{
    const QByteArray raw = piece.trimmed().toUtf8();
    if (raw.isEmpty()) {
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes.append(raw[i]);
            continue;
        }
        if (i + 2 >= raw.size()) {
            return std::nullopt;
        }
        bool ok = false;
        const int value = raw.mid(i + 1, 2).toInt(&ok, 16);
        if (!ok || !std::isxdigit(static_cast<unsigned char>(raw[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            return std::nullopt;
        }
        bytes.append(static_cast<char>(value));
        i += 2;
    }
    const std::optional<QString> text = qrPieceUtf8(bytes);
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

QString buildReactionCommand(const QString& convoId, const QString& eventId, const QString& emoji, bool removed,
    const QString& actorProfileId, const std::optional<QString>& actorName,
    const std::optional<QString>& actorAvatarPath)
{
    Json object = Json::object();
    object["v"] = 1;
    object["convoId"] = convoId.toStdString();
    object["eventId"] = eventId.toStdString();
    object["emoji"] = emoji.toStdString();
    object["removed"] = removed;
    const QString actor = actorProfileId.trimmed();
    object["actorProfileId"] = (actor.isEmpty() ? QStringLiteral("unknown") : actor).toStdString();
    const std::optional<QString> name = actorName ? trimmedOrNone(*actorName) : std::nullopt;
    object["actorName"] = name ? Json(name->toStdString()) : Json(nullptr);
    object["actorAvatarPath"]
        = actorAvatarPath && !actorAvatarPath->isEmpty() ? Json(actorAvatarPath->toStdString()) : Json(nullptr);
    return encodeCommandPayload(commandprefix::kReaction, object);
}

QString buildTypingCommand(bool start, const QString& convoId, int64_t createdAtMs)
{
    Json object = Json::object();
    object["v"] = 1;
    object["action"] = start ? "start" : "stop";
    object["convoId"] = convoId.toStdString();
    object["createdAtMs"] = createdAtMs;
    return encodeCommandPayload(commandprefix::kTyping, object);
}

Json buildClearHistoryCommandPayload(const QString& convoId, int64_t cutoffCreatedAtMs, bool room)
{
    Json object = Json::object();
    object["v"] = 1;
    object["convoId"] = convoId.trimmed().toStdString();
    object["cutoffCreatedAtMs"] = cutoffCreatedAtMs;
    object["scope"] = room ? "room" : "direct";
    return object;
}

QString buildClearHistoryCommand(const QString& convoId, int64_t cutoffCreatedAtMs, bool room)
{
    return encodeCommandPayload(
        commandprefix::kClearHistory, buildClearHistoryCommandPayload(convoId, cutoffCreatedAtMs, room));
}

std::optional<Json> parseTypingCommand(QStringView text)
{
    return decodeCommandPayload(text, commandprefix::kTyping);
}

std::optional<Json> parseReactionCommand(QStringView text)
{
    return decodeCommandPayload(text, commandprefix::kReaction);
}

std::optional<Json> parseClearHistoryCommand(QStringView text)
{
    return decodeCommandPayload(text, commandprefix::kClearHistory);
}

std::optional<std::pair<std::optional<QString>, std::optional<QString>>> parseQrPairingIntroductionCommand(
    QStringView text)
{
    const QStringView rest = withoutLeadingSpace(text);
    const QLatin1String prefix(commandprefix::kQrPair);
    if (!rest.startsWith(prefix)) {
        return std::nullopt;
    }
    const QList<QStringView> pieces = rest.mid(prefix.size()).split(u'|');
    std::optional<QString> first;
    std::optional<QString> second;
    if (!pieces.isEmpty()) {
        first = decodeQrPiece(pieces[0]);
    }
    if (pieces.size() >= 2) {
        second = decodeQrPiece(pieces[1]);
    }
    return std::make_pair(first, second);
}

QString buildQrPairingIntroductionCommand(const QString& displayName, const QString& nonce)
{
    const QString name = QString::fromLatin1(QUrl::toPercentEncoding(displayName.trimmed()));
    const QString tag = QString::fromLatin1(QUrl::toPercentEncoding(nonce.trimmed()));
    return QLatin1String(commandprefix::kQrPair) + name + u'|' + tag;
}

int64_t clampInboundClearCutoffMs(int64_t cutoffMs, int64_t nowMs)
{
    return std::min(cutoffMs, nowMs + 600'000);
}

bool typingStartIsStale(int64_t createdAtMs, int64_t nowMs)
{
    return createdAtMs > 0 && createdAtMs < nowMs - 120'000;
}

QString normalizeTypingConvoId(const QString& convoId)
{
    QString id = convoId.trimmed();
    if (id.size() > 4 && id.startsWith(kRequestPrefix)) {
        id = id.mid(4).trimmed();
    }
    return id;
}

bool isRoomConvoId(const QString& convoId)
{
    return convoId.startsWith(kGroupPrefix);
}

QString toText(CommandVerdict verdict)
{
    switch (verdict) {
    case CommandVerdict::accepted:
        return QStringLiteral("accepted");
    case CommandVerdict::refused:
        return QStringLiteral("refused");
    case CommandVerdict::deferred:
        return QStringLiteral("deferred");
    }
    return QStringLiteral("refused");
}

std::optional<QString> authenticatedCommandSender(const SenderFacts& facts)
{
    const QString device = facts.senderDeviceId.trimmed();
    if (!device.isEmpty() && facts.senderDeviceIsOwn) {
        return trimmedOrNone(facts.ownProfileId);
    }
    if (const std::optional<QString> profile = trimmedOrNone(facts.senderProfileId)) {
        return profile;
    }
    if (device.isEmpty()) {
        return std::nullopt;
    }
    return facts.storedDeviceProfile ? trimmedOrNone(*facts.storedDeviceProfile) : std::nullopt;
}

CommandAuthorization authorizeInboundReaction(const ReactionFacts& f)
{
    const QString convo = f.commandConvoId.trimmed();
    const bool room = isRoomConvoId(convo);
    const bool deferrable = room && f.room.roomExists;
    if (!f.senderPid) {
        return refusal("sender_unknown", deferrable, QString());
    }
    const QString sender = *f.senderPid;
    if (f.actorProfileId.trimmed() != sender) {
        return refusal("actor_mismatch", false, sender);
    }
    const QString own = f.ownProfileId.trimmed();
    if (!own.isEmpty() && sender == own) {
        return acceptance(f.commandConvoId, sender);
    }
    QString target;
    QSet<QString> allowed;
    if (room) {
        if (!f.room.senderIsMember) {
            return refusal("not_room_member", deferrable, sender);
        }
        target = convo;
        allowed.insert(convo);
    } else {
        const QString request = kRequestPrefix + sender;
        target = !f.directConvoExists && f.requestConvoExists ? request : sender;
        allowed = {sender, request};
        const QString device = f.senderDeviceId.trimmed();
        if (!device.isEmpty()) {
            allowed.insert(QStringLiteral("dev:") + device);
        }
    }
    if (!f.convosHoldingMessage.isEmpty() && !f.convosHoldingMessage.contains(target)) {
        bool known = false;
        for (const QString& id : f.convosHoldingMessage) {
            known = known || allowed.contains(id);
        }
        if (!known) {
            return refusal("foreign_message", false, sender);
        }
    }
    return acceptance(target, sender);
}

CommandAuthorization authorizeInboundClearHistory(const ClearHistoryFacts& f)
{
    const QString convo = f.commandConvoId.trimmed();
    const bool room = isRoomConvoId(convo);
    const bool deferrable = room && f.room.roomExists;
    if (!f.senderPid) {
        return refusal("sender_unknown", deferrable, QString());
    }
    const QString sender = *f.senderPid;
    const QString own = f.ownProfileId.trimmed();
    if (own.isEmpty() || sender != own) {
        if (room) {
            if (!f.room.senderIsMember || !f.room.senderManagesSettings) {
                return refusal("not_room_admin", deferrable, sender);
            }
        } else if (convo != sender) {
            return refusal("foreign_chat", false, sender);
        }
    }
    return acceptance(convo, sender);
}

CommandAuthorization authorizeInboundTyping(const TypingFacts& f)
{
    const QString convo = f.commandConvoId.trimmed();
    const bool room = isRoomConvoId(convo);
    if (!f.senderPid) {
        return refusal("sender_unknown", false, QString());
    }
    const QString sender = *f.senderPid;
    if (sender == f.ownProfileId.trimmed()) {
        // The own profile typing on another device is nothing to show.
        return refusal("own_sender", false, sender);
    }
    if (room) {
        if (!f.room.roomExists || !f.room.senderIsMember) {
            return refusal("not_room_member", false, sender);
        }
        return acceptance(normalizeTypingConvoId(convo), sender);
    }
    // A direct peer types only in its own chat, and only in one this device
    // knows: a stranger cannot make a chat appear by typing.
    if (!f.directConvoExists) {
        return refusal("unknown_chat", false, sender);
    }
    return acceptance(normalizeTypingConvoId(sender), sender);
}

bool editMayRewriteRow(const EditRowFacts& f)
{
    if (f.ownEdit) {
        return f.rowFromOwnDevice;
    }
    if (f.rowFromOwnDevice) {
        return false;
    }
    if (f.room) {
        const QString device = f.editingDeviceId.trimmed();
        if (device.isEmpty()) {
            return false;
        }
        if (f.rowSenderDeviceId.trimmed() == device) {
            return true;
        }
        const QString profile = f.editingProfileId.trimmed();
        return !profile.isEmpty() && f.rowSenderProfile && f.rowSenderProfile->trimmed() == profile;
    }
    const QString profile = f.editingProfileId.trimmed();
    return !profile.isEmpty() && profile == f.convoId.trimmed();
}

CommandAuthorization authorizeInboundPinSync(const PinSyncFacts& f)
{
    const QString sender = f.senderPid.trimmed();
    const QString target = f.ownSender ? f.commandConvo.trimmed() : sender;
    const QString own = f.ownProfileId.trimmed();
    const bool addressed = f.ownSender || f.commandConvo.trimmed().isEmpty() || f.commandConvo.trimmed() == own;
    if (target.isEmpty() || isRoomConvoId(target)) {
        return refusal("no_target", false, sender);
    }
    if (!addressed) {
        return refusal("not_addressed_to_me", false, sender);
    }
    return acceptance(target, sender);
}

std::optional<QString> reactionDisplayName(bool ownProfile, const std::optional<QString>& storedActorName,
    const std::optional<QString>& ownNickname, const std::optional<QString>& localName)
{
    const std::optional<QString> stored = storedActorName ? trimmedOrNone(*storedActorName) : std::nullopt;
    if (ownProfile) {
        if (stored) {
            return stored;
        }
        return ownNickname ? trimmedOrNone(*ownNickname) : std::nullopt;
    }
    if (const std::optional<QString> local = localName ? trimmedOrNone(*localName) : std::nullopt) {
        return local;
    }
    return stored;
}

std::optional<QString> localContactDisplayName(const QString& profileId, const std::optional<QString>& contactName,
    bool contactNameIsCustom, const std::optional<QString>& publishedNickname)
{
    const std::optional<QString> local = contactName ? trimmedOrNone(*contactName) : std::nullopt;
    if (local && contactNameIsCustom) {
        return local;
    }
    if (const std::optional<QString> published = publishedNickname ? trimmedOrNone(*publishedNickname) : std::nullopt) {
        return published;
    }
    if (local && *local != profileId.trimmed()) {
        return local;
    }
    return std::nullopt;
}

} // namespace quorvell
