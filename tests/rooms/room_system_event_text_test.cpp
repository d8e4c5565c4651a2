#include "rooms/room_system_event_text.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

RoomSystemEventFields event(const char* action, std::optional<QString> actorId, std::optional<QString> actorName,
    std::optional<QString> targetId = std::nullopt, std::optional<QString> targetName = std::nullopt,
    QStringList keys = {})
{
    RoomSystemEventFields e;
    e.action = QString::fromLatin1(action);
    e.actorProfileId = std::move(actorId);
    e.actorDisplayName = std::move(actorName);
    e.targetProfileId = std::move(targetId);
    e.targetDisplayName = std::move(targetName);
    e.changedKeys = std::move(keys);
    return e;
}

TEST(RoomSystemEventText, LinesForEachReaderAndLanguage)
{
    const QString alice = QStringLiteral("p-alice");
    const QString bob = QStringLiteral("p-bob");
    const auto added = event("room_member_added", alice, QStringLiteral("Alice"), bob, QStringLiteral("Bob"));
    const auto transfer = event("room_owner_transferred", alice, QStringLiteral("Alice"), bob, QStringLiteral("Bob"));
    struct Case {
        RoomSystemEventFields e;
        std::optional<QString> reader;
        std::optional<QString> locale;
        bool russian;
        const char16_t* expected;
    };
    const std::vector<Case> cases = {
        {added, bob, std::nullopt, false, u"Alice added you."},
        {added, alice, std::nullopt, false, u"You added Bob."},
        {added, alice, QStringLiteral("de-DE"), false, u"Du hat Bob hinzugefügt."},
        {added, bob, QStringLiteral("it"), true, u"Alice added you."},
        {transfer, bob, std::nullopt, true, u"Alice передал владение комнатой вам."},
        {transfer, bob, QStringLiteral("uk"), false, u"Alice передав право власності на кімнату вам."},
        {event("room_member_banned", alice, QStringLiteral("Alice"), bob, QStringLiteral("Bob")), std::nullopt,
            QStringLiteral("pt-br"), false, u"Alice baniu Bob na sala."},
        {event("room_member_banned", alice, QStringLiteral("Alice"), bob, QStringLiteral("Bob")), std::nullopt,
            QStringLiteral("pt"), false, u"Alice bloqueou Bob na sala."},
        {event("room_member_removed", QStringLiteral("  "), std::nullopt, std::nullopt, QStringLiteral(" ")),
            std::nullopt, std::nullopt, false, u"Someone removed this member from the room."},
        {event("room_member_left", std::nullopt, std::nullopt), std::nullopt, QStringLiteral("fr"), false,
            u"Quelqu’un a quitté le salon."},
        {event("room_member_added", QStringLiteral("p-x"), QStringLiteral("{T} %1"), bob, std::nullopt), std::nullopt,
            std::nullopt, false, u"{T} %1 added p-bob."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatSystemEventText(c.e, c.russian, c.reader, c.locale), QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.expected).toStdString();
    }
}

TEST(RoomSystemEventText, LinesThatDependOnTheChangedKeys)
{
    const QString a = QStringLiteral("p-a");
    auto en = [](const RoomSystemEventFields& e) { return formatSystemEventText(e, false, std::nullopt); };
    auto keyed = [&](const char* action, QStringList keys) {
        return event(action, a, QStringLiteral("Ann"), QStringLiteral("p-b"), QStringLiteral("Ben"), std::move(keys));
    };
    EXPECT_EQ(en(keyed("room_profile_updated", {"title", "title"})), QStringLiteral("Ann changed the room name."));
    EXPECT_EQ(en(keyed("room_profile_updated", {"title", "avatar"})), QStringLiteral("Ann updated the room profile."));
    EXPECT_EQ(en(keyed("room_profile_updated", {})), QStringLiteral("Ann updated the room profile."));
    EXPECT_EQ(en(keyed("room_settings_updated", {"slow_mode", "allow_media", " ", "allow_media"})),
        QStringLiteral("Ann updated room settings: slow mode, media."));
    EXPECT_EQ(
        en(keyed("room_settings_updated", {"custom_key"})), QStringLiteral("Ann updated room settings: custom_key."));
    EXPECT_EQ(en(keyed("room_settings_updated", {})), QStringLiteral("Ann updated room settings."));
    EXPECT_EQ(en(keyed("room_role_changed", {"role: Moderator "})), QStringLiteral("Ann made Ben a moderator."));
    EXPECT_EQ(en(keyed("room_role_changed", {"role:owner"})), QStringLiteral("Ann updated Ben's role."));
    EXPECT_EQ(en(keyed("room_role_changed", {})), QStringLiteral("Ann updated Ben's role."));
    EXPECT_EQ(formatSystemEventText(keyed("room_role_changed", {"role:member"}), true, std::nullopt),
        QStringLiteral("Ann сделал Ben обычным участником."));
    EXPECT_EQ(en(keyed("room_member_tag_updated", {"tag: support "})),
        QStringLiteral("Ann set their room tag to \"support\"."));
    EXPECT_EQ(en(keyed("room_member_tag_updated", {"tag:"})), QStringLiteral("Ann cleared their room tag."));
}

TEST(RoomSystemEventText, UnknownActionsFallBack)
{
    RoomSystemEventFields e = event("room_future_thing", QStringLiteral("p-a"), QStringLiteral("Ann"));
    e.text = QStringLiteral("  Ann did something new ");
    EXPECT_EQ(formatSystemEventText(e, false, std::nullopt), QStringLiteral("Ann did something new"));
    e.text.clear();
    EXPECT_EQ(formatSystemEventText(e, false, std::nullopt), QStringLiteral("System message"));
    EXPECT_EQ(formatSystemEventText(e, true, std::nullopt), QStringLiteral("Системное сообщение"));
    e.action = QStringLiteral("tag_set"); // a name of the formatter's own, not an action
    EXPECT_EQ(formatSystemEventText(e, false, std::nullopt), QStringLiteral("System message"));
    struct Tag {
        const char* in;
        const char* out;
    };
    for (const Tag& t : {Tag{"", "en"}, Tag{"pt-BR", "pt_BR"}, Tag{"PT_br", "pt_BR"}, Tag{"pt_PT", "pt"},
             Tag{"DE", "de"}, Tag{"uk_UA", "uk"}, Tag{"it", "en"}}) {
        EXPECT_EQ(roomLocaleTagFromString(QString::fromLatin1(t.in)), QString::fromLatin1(t.out)) << t.in;
    }
}

} // namespace
} // namespace quorvell::test
