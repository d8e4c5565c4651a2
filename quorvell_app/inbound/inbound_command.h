#pragma once

// The commands a decrypted message's text may carry: the families the
// dispatcher recognises and the record it hands to the handler of a kind.
// Plain logic, no state.

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// The command families the dispatcher recognises, in the order it tries them.
enum class InboundCommandKind {
    guardian,
    edit,
    selfMirrorRead,
    pinSync,
    convoTimer,
    selfMirrorFolder,
    selfMirrorConvo,
    selfMirrorReceipt,
    sessionRevoked,
    selfMirrorMsg,
    historyTransfer,
    stickerPack,
    selfMirrorAtt,
    selfMirrorSticker,
    selfMirrorReaction,
    clearHistory,
    typing,
    callSignal,
    roomCallKey,
    roomCallMedia,
    reaction,
    roomControl,
    qrPairing,
    roomMessage,
};

// The recogniser that accepts the text, in dispatcher order; none for a text
// that is no command of these families.
std::optional<InboundCommandKind> recogniseInboundCommand(const QString& text);
// Self-mirror commands change state only the account's devices share and
// take effect only from an own sender.
bool isSelfMirrorCommand(InboundCommandKind kind);
// Whether applying the command writes content sealed under the content key
// (a mirrored message, an edit's rewritten row): without the key it must
// wait, not be consumed.
bool commandNeedsContentKey(InboundCommandKind kind, bool ownSender);
QString toText(InboundCommandKind kind);

// One command as the dispatcher hands it on.
struct InboundCommand {
    InboundCommandKind kind = InboundCommandKind::guardian;
    QString text;
    QString messageId; // the relay's id of the envelope
    int64_t nowMs = 0;
    int64_t payloadCreatedAtMs = 0;
    QString senderDeviceId;
    QString senderProfileId;
    bool ownSender = false;
    bool senderAttested = false;
    bool fromDeferredReplay = false;
    int roomKeyWireDepth = 0;
    QString ciphertextB64;
};

} // namespace quorvell
