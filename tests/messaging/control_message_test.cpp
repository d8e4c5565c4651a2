#include "messaging/control_message.h"

#include "messaging/self_mirror_commands.h"
#include "models/payload_events_v1.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

TEST(ControlMessage, Lifetimes)
{
    const QString receipt
        = buildSelfMirrorReceiptCommand(1, std::nullopt, {QStringLiteral("a")}, QStringLiteral("read"));
    const QString read = buildSelfMirrorReadCommand(1, QStringLiteral("c"), 2);
    const QString room = QStringLiteral("__quorvell_group_msg_v1__:e30=");
    const QString typing = QStringLiteral("__quorvell_typing_v1__:e30=");
    struct Case {
        QString text;
        int64_t ttl;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {receipt, 3'600, 259'200},
        {read, 3'600, 604'800},
        {read, 90, 90},
        {room, 3'600, 604'800},
        {room, 20, 20},
        {typing, 3'600, 3'600},
        {typing, 20, 20},
        {QStringLiteral(" ") + read, 3'600, 3'600},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(controlMessageTtlSeconds(c.text, c.ttl), c.expected) << c.text.left(40).toStdString() << " " << c.ttl;
    }
    EXPECT_EQ(selfMirrorTtlSecondsFor(room, 3'600), 3'600);
}

TEST(ControlMessage, PayloadTargetsAndOutcomes)
{
    const auto payload = buildControlPayload(
        QStringLiteral("d0"), 77, QStringLiteral("__quorvell_typing_v1__:x"), QStringLiteral("e-1"));
    EXPECT_EQ(dumpJson(payload.toJson()),
        R"({"v":1,"sender_device_id":"d0","created_at_ms":77,"events":[{"type":"msg","event_id":"e-1","text":"__quorvell_typing_v1__:x"}],"caps":["rk2","rc1","msx1"]})");
    const auto empty
        = buildControlPayload(QStringLiteral("d0"), 77, QString(), QStringLiteral("e-2"), std::vector<E2eEventPtr>{});
    EXPECT_TRUE(empty.events.empty());

    EXPECT_EQ(acceptableTargetDeviceIds(
                  {QStringLiteral("d0"), QString(), QStringLiteral("d2"), QStringLiteral("d1")}, QStringLiteral("d0")),
        (QStringList{QStringLiteral("d2"), QStringLiteral("d1")}));

    EXPECT_TRUE(isTemporarilyUnreachableSendError(QStringLiteral("HTTP 429")));
    EXPECT_TRUE(isTemporarilyUnreachableSendError(QStringLiteral("Connection refused")));
    EXPECT_TRUE(isTemporarilyUnreachableSendError(QStringLiteral("Timeout after 8 s")));
    EXPECT_FALSE(isTemporarilyUnreachableSendError(QStringLiteral("Bad state: no prekey bundle")));

    using R = ControlSendResult;
    struct Case {
        int targets, rows, unreachable;
        bool queue;
        R result;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {2, 1, 1, false, R::sent, ""},
        {0, 0, 0, true, R::park, ""},
        {0, 0, 0, false, R::skipped, "sendControlMessage SKIPPED: no target devices for peer=bob"},
        {3, 0, 0, false, R::skipped, "sendControlMessage SKIPPED: no deliverable target devices for peer=bob"},
        {3, 0, 2, false, R::skipped,
            "sendControlMessage SKIPPED: transient send failure (2 target(s) temporarily unreachable) for peer=bob"},
        {3, 0, 2, true, R::park, ""},
    };
    for (const Case& c : cases) {
        const auto o = decideControlSendOutcome(c.targets, c.rows, c.unreachable, c.queue, QStringLiteral("bob"));
        EXPECT_EQ(o.result, c.result) << c.sentence;
        EXPECT_EQ(o.sentence, QString::fromLatin1(c.sentence));
    }
    EXPECT_EQ(controlSendInfraNotReadySentence(true, false, true, true, false),
        QStringLiteral(
            "sendControlMessage SKIPPED: infra not ready (db=true relay=false did=true keys=true ratchet=false)"));
    EXPECT_EQ(parkedControlLocalEventId(QStringLiteral("ev"), QStringLiteral("bob")), QStringLiteral("ev:bob"));
}

TEST(ControlMessage, ChatTransportMetaGoldens)
{
    EXPECT_EQ(buildChatTransportMetaJson(QStringLiteral(" bob "), 1700, false, QString(), QStringLiteral(" e1 "),
                  QStringLiteral("  Ann \n\t Lee "), QString()),
        QStringLiteral(R"({"kind":"chat_message_v1","message":{"convo_id":"bob","is_group":false,"category":"direct",)"
                       R"("message_kind":"message","payload_event_id":"e1","created_at_ms":1700,)"
                       R"("sender_display_name":"Ann Lee"}})"));
    const QString room = buildChatTransportMetaJson(QStringLiteral("group:r1"), 5, true, QStringLiteral(" Text "),
        QStringLiteral("e2"), std::nullopt, QStringLiteral(" p1 "), QStringLiteral("Team"), true);
    EXPECT_EQ(room,
        QStringLiteral(R"({"kind":"chat_message_v1","message":{"convo_id":"group:r1","is_group":true,)"
                       R"("category":"group","message_kind":"text","payload_event_id":"e2","created_at_ms":5,)"
                       R"("sender_profile_id":"p1","convo_title":"Team","silent":true}})"));
    const auto parsed = parseChatTransportMeta(room);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed,
        (ChatTransportMeta{QStringLiteral("group:r1"), true, QStringLiteral("group"), QStringLiteral("text"),
            QStringLiteral("e2"), 5, QStringLiteral("p1"), std::nullopt, QStringLiteral("Team"), true}));
    EXPECT_FALSE(parseChatTransportMeta(QStringLiteral(R"({"kind":"session_heal_v1"})")));
    EXPECT_FALSE(parseChatTransportMeta(QStringLiteral(R"({"kind":"chat_message_v1"})")));
    EXPECT_FALSE(parseChatTransportMeta(QStringLiteral("[]")));

    const QString longName = QString(121, QLatin1Char('a'));
    EXPECT_EQ(sanitizePushTransportText(longName, 120), QString(117, QLatin1Char('a')) + QStringLiteral("..."));
    EXPECT_EQ(sanitizePushTransportText(QString(116, QLatin1Char('a')) + QStringLiteral(" bcdef"), 120),
        QString(116, QLatin1Char('a')) + QStringLiteral("..."));
    EXPECT_EQ(sanitizePushTransportText(QStringLiteral("abcdef"), 3), QStringLiteral("abc..."));
    EXPECT_EQ(sanitizePushTransportText(QStringLiteral(" \n "), 120), std::nullopt);
    EXPECT_EQ(sanitizePushTransportText(std::nullopt, 120), std::nullopt);
}

TEST(ControlMessage, OnlyEditsCarryContentThroughTheGate)
{
    EXPECT_TRUE(controlTextCarriesContent(QStringLiteral("__quorvell_edit_v1__:e30=")));
    EXPECT_TRUE(controlTextCarriesContent(QStringLiteral("  __quorvell_edit_v1__:e30=")));
    for (const char* text : {"__quorvell_typing_v1__:e30=", "__quorvell_self_mirror_msg_v1__:e30=",
             "__quorvell_reaction_v1__:e30=", "edit me", ""}) {
        EXPECT_FALSE(controlTextCarriesContent(QString::fromLatin1(text))) << text;
    }
}

} // namespace
} // namespace quorvell
