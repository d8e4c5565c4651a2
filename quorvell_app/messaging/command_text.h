#pragma once

// Command texts: a message text that starts with "__quorvell_" + name + "__:"
// is a command, not something a person wrote. The JSON commands carry one
// compact JSON object as UTF-8, base64url with "=" padding. Everything here
// is pure: parsers never throw and log nothing, builders never fail.

#include "core/json.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvell {

namespace commandprefix {

// Families tested as a whole.
inline constexpr char kProduct[] = "__quorvell_";
inline constexpr char kSelfMirrorFamily[] = "__quorvell_self_mirror_";
inline constexpr char kGuardianFamily[] = "__quorvell_guardian_";

// Every command prefix of the system (38).
inline constexpr char kForward[] = "__quorvell_fwd_v1__:";
inline constexpr char kPoll[] = "__quorvell_poll_v1__:";
inline constexpr char kPollVote[] = "__quorvell_poll_vote_v1__:";
inline constexpr char kPollClose[] = "__quorvell_poll_close_v1__:";
inline constexpr char kEvent[] = "__quorvell_event_v1__:";
inline constexpr char kEventRsvp[] = "__quorvell_event_rsvp_v1__:";
inline constexpr char kDeleteForAll[] = "__quorvell_delete__:";
inline constexpr char kEdit[] = "__quorvell_edit_v1__:";
inline constexpr char kConvoTimer[] = "__quorvell_convo_timer_v1__:";
inline constexpr char kPinSync[] = "__quorvell_pin_v1__:";
inline constexpr char kTopicsSync[] = "__quorvell_topics_v1__:";
inline constexpr char kSelfMirrorMsg[] = "__quorvell_self_mirror_msg_v1__:";
inline constexpr char kSelfMirrorAtt[] = "__quorvell_self_mirror_att_v1__:";
inline constexpr char kSelfMirrorSticker[] = "__quorvell_self_mirror_sticker_v1__:";
inline constexpr char kSelfMirrorReaction[] = "__quorvell_self_mirror_reaction_v1__:";
inline constexpr char kSelfMirrorRead[] = "__quorvell_self_mirror_read_v1__:";
inline constexpr char kSelfMirrorReceipt[] = "__quorvell_self_mirror_receipt_v1__:";
inline constexpr char kSelfMirrorConvo[] = "__quorvell_self_mirror_convo_v1__:";
inline constexpr char kSelfMirrorFolder[] = "__quorvell_self_mirror_folder_v1__:";
inline constexpr char kReaction[] = "__quorvell_reaction_v1__:";
inline constexpr char kTyping[] = "__quorvell_typing_v1__:";
inline constexpr char kClearHistory[] = "__quorvell_clear_history_v1__:";
inline constexpr char kQrPair[] = "__quorvell_qr_pair__:";
inline constexpr char kSessionRevoked[] = "__quorvell_session_revoked_v1__:";
inline constexpr char kGroupMsg[] = "__quorvell_group_msg_v1__:";
inline constexpr char kRoomInvite[] = "__quorvell_room_invite_v1__:";
inline constexpr char kCallCmd[] = "__quorvell_call_cmd_v1__:";
inline constexpr char kRoomCallKey[] = "__quorvell_room_call_key_v1__:";
inline constexpr char kRoomCallMediaCmd[] = "__quorvell_room_call_media_cmd_v1__:";
inline constexpr char kStickerPackReq[] = "__quorvell_sticker_pack_req_v1__:";
inline constexpr char kStickerPackChunk[] = "__quorvell_sticker_pack_chunk_v1__:";
inline constexpr char kStickerPackDenied[] = "__quorvell_sticker_pack_denied_v1__:";
inline constexpr char kGuardianShare[] = "__quorvell_guardian_share_v1__:";
inline constexpr char kGuardianAck[] = "__quorvell_guardian_ack_v1__:";
inline constexpr char kGuardianRelease[] = "__quorvell_guardian_release_v1__:";
inline constexpr char kGuardianRevoke[] = "__quorvell_guardian_revoke_v1__:";
inline constexpr char kHistoryReq[] = "__quorvell_history_req_v1__:";
inline constexpr char kHistoryChunk[] = "__quorvell_history_chunk_v1__:";

inline constexpr const char* kAll[] = {kForward, kPoll, kPollVote, kPollClose, kEvent, kEventRsvp, kDeleteForAll, kEdit,
    kConvoTimer, kPinSync, kTopicsSync, kSelfMirrorMsg, kSelfMirrorAtt, kSelfMirrorSticker, kSelfMirrorReaction,
    kSelfMirrorRead, kSelfMirrorReceipt, kSelfMirrorConvo, kSelfMirrorFolder, kReaction, kTyping, kClearHistory,
    kQrPair, kSessionRevoked, kGroupMsg, kRoomInvite, kCallCmd, kRoomCallKey, kRoomCallMediaCmd, kStickerPackReq,
    kStickerPackChunk, kStickerPackDenied, kGuardianShare, kGuardianAck, kGuardianRelease, kGuardianRevoke, kHistoryReq,
    kHistoryChunk};

} // namespace commandprefix

// Whether the reader of a command skips white space before its prefix.
enum class LeadingSpace { required, skipped };

// The text with its leading white space dropped (what "skipped" readers see).
QStringView withoutLeadingSpace(QStringView text);
bool startsWithPrefix(QStringView text, const char* prefix, LeadingSpace leading = LeadingSpace::required);

// The prefix followed by the object as compact UTF-8 JSON in padded base64url
// (the controller's `_encodeCommandPayload`).
QString encodeCommandPayload(const char* prefix, const Json& object);
// The decoded object of a command whose prefix starts the text (the
// controller's `_decodeCommandPayload`, which skips no white space). The
// payload is trimmed; both base64 alphabets are accepted, "=" padding is
// required; malformed UTF-8, invalid JSON and non-objects give none.
std::optional<Json> decodeCommandPayload(
    QStringView text, const char* prefix, LeadingSpace leading = LeadingSpace::required);

// The field reading rules of the command readers. A rule that refuses the
// whole command marks the reader; the parser then answers none.
class CommandFields {
public:
    enum class Trim { yes, asIs };

    explicit CommandFields(const Json& object)
        : _object(object)
    {
    }

    // text: a string, trimmed unless asIs; absent or null gives "". Any
    // other JSON type refuses the command.
    QString text(std::string_view key, Trim trim = Trim::yes);
    // The text rule where an empty result means none.
    std::optional<QString> textOrNone(std::string_view key, Trim trim = Trim::yes);
    // integer: numbers truncated toward zero, strings holding an integer
    // (white space around it allowed) parsed; anything else 0.
    int64_t integer(std::string_view key) const;
    // integer or none: as integer, but absent or unusable values give none.
    std::optional<int64_t> integerOrNone(std::string_view key) const;
    // number: numbers truncated toward zero; strings are not parsed.
    int64_t number(std::string_view key) const;
    // boolean: true or false; absent or null false; other types refuse.
    bool boolean(std::string_view key);
    // flag: only JSON true is true.
    bool flag(std::string_view key) const;
    // boolean or number: a boolean unchanged, a number true unless 0, else none.
    std::optional<bool> booleanOrNumber(std::string_view key) const;
    // text list: string entries trimmed, empty ones dropped, others skipped.
    // With mustBeList, a present non-null value that is not a list refuses.
    QStringList textList(std::string_view key, bool mustBeList = false);

    void refuse() { _refused = true; }
    bool refused() const { return _refused; }
    const Json& object() const { return _object; }

    // The integer rule over one value (list entries, for example).
    static std::optional<int64_t> integerOf(const Json& value);

private:
    const Json& _object;
    bool _refused = false;
};

// Prefix tests. Leading white space skipped:
bool isForwardCommandText(QStringView text);
bool isPollCommandText(QStringView text);
bool isEventCommandText(QStringView text);
bool isPinSyncCommandText(QStringView text);
bool isTopicsSyncCommandText(QStringView text);
bool isQrPairingIntroductionCommandText(QStringView text);
// Prefix at the first character:
bool isDeleteForAllCommandText(QStringView text);
bool isConvoTimerCommandText(QStringView text);

// True for a command text that is never shown: everything that starts with
// "__quorvell_" (after leading white space) except delete-for-all, poll,
// event and forward commands.
bool isHiddenMessageControlText(QStringView text);
// The display text of a forward, poll or event command; other texts unchanged.
QString visibleMessageText(const QString& text);
// The text to send for what the user typed: a pasted command goes out as its
// display text, and anything still starting with "__quorvell_" gets U+200B in
// front so that no prefix test takes it for a command.
QString composerSafeText(const QString& text);

} // namespace quorvell
