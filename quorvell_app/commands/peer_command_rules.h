#pragma once

// The small peer commands (reaction, typing, clear history, the QR
// introduction) and who may send each: the builders and readers, and the
// authorisation decisions taken from facts the service gathers first. Plain
// logic without state.

#include "core/json.h"

#include <QSet>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <utility>

namespace quorvell {

// ---- Texts ----

QString buildReactionCommand(const QString& convoId, const QString& eventId, const QString& emoji, bool removed,
    const QString& actorProfileId, const std::optional<QString>& actorName,
    const std::optional<QString>& actorAvatarPath);
QString buildTypingCommand(bool start, const QString& convoId, int64_t createdAtMs);
Json buildClearHistoryCommandPayload(const QString& convoId, int64_t cutoffCreatedAtMs, bool room);
QString buildClearHistoryCommand(const QString& convoId, int64_t cutoffCreatedAtMs, bool room);

// The decoded objects; the prefix must stand at the first character.
std::optional<Json> parseTypingCommand(QStringView text);
std::optional<Json> parseReactionCommand(QStringView text);
std::optional<Json> parseClearHistoryCommand(QStringView text);

// The introducer's name and the piece after it (the pairing's nonce);
// none when the prefix is missing.
std::optional<std::pair<std::optional<QString>, std::optional<QString>>> parseQrPairingIntroductionCommand(
    QStringView text);
QString buildQrPairingIntroductionCommand(const QString& displayName, const QString& nonce);

// A peer may clear at most ten minutes into this device's future.
int64_t clampInboundClearCutoffMs(int64_t cutoffMs, int64_t nowMs);
// A start more than two minutes old.
bool typingStartIsStale(int64_t createdAtMs, int64_t nowMs);
// One leading "req:" dropped (ids longer than 4), trimmed.
QString normalizeTypingConvoId(const QString& convoId);
bool isRoomConvoId(const QString& convoId);

// ---- Authorisation ----

enum class CommandVerdict { accepted, refused, deferred };
QString toText(CommandVerdict verdict);

// What a command may do: the conversation it applies to (none when
// refused), whether a refusal may wait for the room's membership, and who
// sent it.
struct CommandAuthorization {
    std::optional<QString> convoId;
    bool deferrable = false;
    QString senderPid;
    QString why; // the refusal's reason, empty when accepted

    CommandVerdict verdict() const
    {
        if (convoId) {
            return CommandVerdict::accepted;
        }
        return deferrable ? CommandVerdict::deferred : CommandVerdict::refused;
    }
};

// The sender as far as it can be trusted: an own device speaks for the own
// profile, else the profile the frame attested, else the stored owner of
// the sending device.
struct SenderFacts {
    QString senderDeviceId;
    QString senderProfileId;
    bool senderDeviceIsOwn = false;
    QString ownProfileId;
    std::optional<QString> storedDeviceProfile;
};
std::optional<QString> authenticatedCommandSender(const SenderFacts& facts);

// What the store and the rooms know of a room command's room and sender.
struct RoomFacts {
    bool roomExists = false;
    bool senderIsMember = false;
    bool senderManagesSettings = false;
};

struct ReactionFacts {
    std::optional<QString> senderPid; // authenticated
    QString ownProfileId;
    QString actorProfileId;
    QString commandConvoId;
    QString senderDeviceId;
    RoomFacts room;
    bool directConvoExists = false; // the sender's direct chat
    bool requestConvoExists = false; // "req:" + sender
    QSet<QString> convosHoldingMessage;
};
CommandAuthorization authorizeInboundReaction(const ReactionFacts& facts);

struct ClearHistoryFacts {
    std::optional<QString> senderPid;
    QString ownProfileId;
    QString commandConvoId;
    RoomFacts room;
};
CommandAuthorization authorizeInboundClearHistory(const ClearHistoryFacts& facts);

// Typing shows in the sender's own direct chat, or in a room the sender is a
// member of; nobody else's chat.
struct TypingFacts {
    std::optional<QString> senderPid;
    QString ownProfileId;
    QString commandConvoId;
    RoomFacts room;
    bool directConvoExists = false; // the sender's direct or request chat
};
CommandAuthorization authorizeInboundTyping(const TypingFacts& facts);

// A peer's edit may touch only rows its author sent: in a direct chat the
// conversation must be the editor's own; in a room the row's device must be
// the editor's or belong to the editor's profile. An own device edits only
// rows of the own devices.
struct EditRowFacts {
    bool ownEdit = false;
    bool rowFromOwnDevice = false;
    bool room = false;
    QString convoId;
    QString editingDeviceId;
    QString editingProfileId;
    QString rowSenderDeviceId;
    std::optional<QString> rowSenderProfile;
};
bool editMayRewriteRow(const EditRowFacts& facts);

} // namespace quorvell

namespace quorvell {

// The conversation a direct or own pin list applies to: the command's
// "convo" from an own device, else the sender's chat, and only when the
// command is addressed to this profile. Room pins travel in room messages.
struct PinSyncFacts {
    bool ownSender = false;
    QString senderPid;
    QString ownProfileId;
    QString commandConvo;
};
CommandAuthorization authorizeInboundPinSync(const PinSyncFacts& facts);

} // namespace quorvell

namespace quorvell {

// The name a reaction shows. The own profile's reactions show the name the
// own device wrote (else the own nickname); every other profile's show the
// name this user knows it by, and the name the reacting peer sent only when
// there is none: a peer cannot make its reaction appear under another name.
std::optional<QString> reactionDisplayName(bool ownProfile, const std::optional<QString>& storedActorName,
    const std::optional<QString>& ownNickname, const std::optional<QString>& localName);

// The name a contact is known by here: the user's own name for it, else its
// published nickname, else a stored name that is not just its id.
std::optional<QString> localContactDisplayName(const QString& profileId, const std::optional<QString>& contactName,
    bool contactNameIsCustom, const std::optional<QString>& publishedNickname);

} // namespace quorvell
