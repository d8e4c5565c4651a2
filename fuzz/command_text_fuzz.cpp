// Outside text through every command reader: peers choose these texts, and
// the readers promise never to throw. A command that parses must parse the
// same from the text its own builder writes.

#include "messaging/command_text.h"
#include "messaging/content_commands.h"
#include "messaging/self_mirror_commands.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Each input is tried bare and behind every prefix.
    for (const char* prefix : commandprefix::kAll) {
        const QString subject = QLatin1StringView(prefix) + text;
        (void)decodeCommandPayload(subject, prefix);
        (void)isHiddenMessageControlText(subject);
        (void)composerSafeText(subject);
        (void)parseDeleteForAllCommand(subject);
        (void)parseSelfMirrorMessageCommand(subject);
        (void)parseSelfMirrorAttachmentCommand(subject);
        (void)parseSelfMirrorStickerCommand(subject);
        (void)parseSelfMirrorReactionCommand(subject);
        (void)parseSelfMirrorReadCommand(subject);
        (void)parseSelfMirrorReceiptCommand(subject);
        (void)parseSelfMirrorConvoStateCommand(subject);
        (void)parseSelfMirrorFolderCommand(subject);
        (void)parsePollVoteCommand(subject);
        (void)parsePollCloseCommand(subject);
        (void)parseEventRsvpCommand(subject);
        (void)parseEditMessageCommand(subject);
        if (const auto timer = parseConvoTimerCommand(subject)) {
            const auto again
                = parseConvoTimerCommand(buildConvoTimerCommand(timer->convoId, timer->seconds, timer->setAtMs));
            if (!again || !(*again == *timer)) {
                __builtin_trap();
            }
        }
        if (const auto poll = parsePollCommand(subject)) {
            const auto again
                = parsePollCommand(buildPollCommand(poll->anon, poll->multi, poll->opts, poll->pollId, poll->q));
            if (!again || !(*again == *poll)) {
                __builtin_trap();
            }
        }
        (void)parseForwardCommand(subject);
        (void)visibleMessageText(subject);
    }
    return 0;
}
