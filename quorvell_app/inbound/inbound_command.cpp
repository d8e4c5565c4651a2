#include "inbound/inbound_command.h"

#include "messaging/command_text.h"

namespace quorvell {

namespace {

bool starts(const QString& text, const char* prefix)
{
    return startsWithPrefix(text, prefix);
}

} // namespace

std::optional<InboundCommandKind> recogniseInboundCommand(const QString& text)
{
    using K = InboundCommandKind;
    namespace p = commandprefix;
    if (starts(text, p::kGuardianFamily)) {
        return K::guardian;
    }
    if (starts(text, p::kEdit)) {
        return K::edit;
    }
    if (starts(text, p::kSelfMirrorRead)) {
        return K::selfMirrorRead;
    }
    if (isPinSyncCommandText(text)) {
        return K::pinSync;
    }
    if (isConvoTimerCommandText(text)) {
        return K::convoTimer;
    }
    if (starts(text, p::kSelfMirrorFolder)) {
        return K::selfMirrorFolder;
    }
    if (starts(text, p::kSelfMirrorConvo)) {
        return K::selfMirrorConvo;
    }
    if (starts(text, p::kSelfMirrorReceipt)) {
        return K::selfMirrorReceipt;
    }
    if (starts(text, p::kSessionRevoked)) {
        return K::sessionRevoked;
    }
    if (starts(text, p::kSelfMirrorMsg)) {
        return K::selfMirrorMsg;
    }
    if (starts(text, p::kHistoryReq) || starts(text, p::kHistoryChunk)) {
        return K::historyTransfer;
    }
    if (starts(text, p::kStickerPackReq) || starts(text, p::kStickerPackChunk) || starts(text, p::kStickerPackDenied)) {
        return K::stickerPack;
    }
    if (starts(text, p::kSelfMirrorAtt)) {
        return K::selfMirrorAtt;
    }
    if (starts(text, p::kSelfMirrorSticker)) {
        return K::selfMirrorSticker;
    }
    if (starts(text, p::kSelfMirrorReaction)) {
        return K::selfMirrorReaction;
    }
    if (starts(text, p::kClearHistory)) {
        return K::clearHistory;
    }
    if (starts(text, p::kTyping)) {
        return K::typing;
    }
    if (starts(text, p::kCallCmd)) {
        return K::callSignal;
    }
    if (starts(text, p::kRoomCallKey)) {
        return K::roomCallKey;
    }
    if (starts(text, p::kRoomCallMediaCmd)) {
        return K::roomCallMedia;
    }
    if (starts(text, p::kReaction)) {
        return K::reaction;
    }
    if (starts(text, p::kRoomInvite)) {
        return K::roomControl;
    }
    if (isQrPairingIntroductionCommandText(text)) {
        return K::qrPairing;
    }
    if (starts(text, p::kGroupMsg)) {
        return K::roomMessage;
    }
    return std::nullopt;
}

bool isSelfMirrorCommand(InboundCommandKind kind)
{
    using K = InboundCommandKind;
    switch (kind) {
    case K::selfMirrorRead:
    case K::selfMirrorFolder:
    case K::selfMirrorConvo:
    case K::selfMirrorReceipt:
    case K::selfMirrorMsg:
    case K::selfMirrorAtt:
    case K::selfMirrorSticker:
    case K::selfMirrorReaction:
        return true;
    default:
        return false;
    }
}

bool commandNeedsContentKey(InboundCommandKind kind, bool ownSender)
{
    return kind == InboundCommandKind::edit || (ownSender && isSelfMirrorCommand(kind));
}

QString toText(InboundCommandKind kind)
{
    static const char* const names[]
        = {"guardian", "edit", "self_mirror_read", "pin_sync", "convo_timer", "self_mirror_folder", "self_mirror_convo",
            "self_mirror_receipt", "session_revoked", "self_mirror_msg", "history_transfer", "sticker_pack",
            "self_mirror_att", "self_mirror_sticker", "self_mirror_reaction", "clear_history", "typing", "call_signal",
            "room_call_key", "room_call_media", "reaction", "room_control", "qr_pairing", "room_message"};
    return QString::fromLatin1(names[static_cast<int>(kind)]);
}

} // namespace quorvell
