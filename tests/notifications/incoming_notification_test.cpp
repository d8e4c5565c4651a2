#include "notifications/incoming_notification.h"

#include "core/json.h"
#include "core/preferences_store.h"
#include "l10n/app_localizations.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace quorvell {
namespace {

constexpr int64_t kT0 = 1'800'000'000'000;

class FakeNotificationLookups : public NotificationLookups {
public:
    QStringList ownDevices{QStringLiteral("dev-own"), QStringLiteral("dev-own2")};
    QString ownPid = QStringLiteral("pid-me");
    QString ownDev = QStringLiteral("dev-own");
    bool open = true;
    QHash<QString, NotificationConvoRow> rows;
    QHash<QString, QString> names;
    QHash<QString, QString> nicknames;
    QHash<QString, QString> memberNames;
    std::optional<QString> roomSender;
    QHash<QString, QString> peerAvatars;
    QHash<QString, QString> roomAvatars;
    QHash<QString, int64_t> pushWakes;

    bool isOwnDeviceId(const QString& id) const override { return ownDevices.contains(id); }
    QString ownProfileId() const override { return ownPid; }
    QString ownDeviceId() const override { return ownDev; }
    bool storeOpen() const override { return open; }
    std::optional<NotificationConvoRow> convoRow(const QString& id) override
    {
        return rows.contains(id) ? std::optional(rows.value(id)) : std::nullopt;
    }
    QString requestNickname(const QString& pid) override { return nicknames.value(pid); }
    QString contactDisplayName(const QString& pid, bool) override { return names.value(pid); }
    bool isSavedMessagesConvo(const QString&) override { return false; }
    std::optional<QString> roomSenderProfileId(const QString&, const QString&, const QString& pid) override
    {
        return pid.isEmpty() ? roomSender : std::optional(pid);
    }
    QString roomMemberDisplayName(const QString&, const QString& pid) override { return memberNames.value(pid); }
    QString visiblePeerAvatarPath(const QString& pid) override { return peerAvatars.value(pid); }
    QString roomAvatarPath(const QString& id) override { return roomAvatars.value(id); }
    QString roomMemberAvatarPath(const QString&, const QString&) override { return {}; }
    int64_t pushWokeAtMs(const QString& id) override { return pushWakes.value(id); }
};

class IncomingNotificationTest : public ::testing::Test {
public:
    QTemporaryDir dir;
    PreferencesStore prefs{dir.filePath(QStringLiteral("prefs.json"))};
    FakeNotificationLookups lookups;
    NotificationTexts texts;
    // Constructed long enough ago that nothing counts as backlog.
    IncomingNotificationDecider decider{&prefs, kT0 - 60'000};
    int64_t now = kT0;
    int localHour = 12;
    int serial = 0;

    IncomingMessageNotice msg(QString convo, QString text = QStringLiteral("hello"))
    {
        ++serial;
        return IncomingMessageNotice{std::move(convo), std::move(text), QStringLiteral("dev-bob"), QString(),
            now - 1'000, QStringLiteral("evt-%1").arg(serial), false};
    }
    NotificationOutcome decide(const IncomingMessageNotice& m)
    {
        return decider.decide(m, lookups, texts, now, localHour);
    }
    // Moves past every rate limit.
    void later() { now += 10'000; }
    static QStringList names(const NotificationOutcome& o)
    {
        QStringList out;
        for (const auto& e : o.events) {
            out << e.name;
        }
        return out;
    }
};

TEST_F(IncomingNotificationTest, GatesTable)
{
    struct Case {
        const char* what;
        std::function<void(IncomingNotificationTest&, IncomingMessageNotice&)> setUp;
        bool notified;
        const char* event;
    };
    const Case cases[] = {
        {"plain message", [](auto&, auto&) {}, true, ""},
        {"blank convo", [](auto&, auto& m) { m.convoId = QStringLiteral("  "); }, false, ""},
        {"own device echo", [](auto&, auto& m) { m.senderDeviceId = QStringLiteral("dev-own2"); }, false,
            "suppress_self_echo"},
        {"own profile", [](auto&, auto& m) { m.senderProfileId = QStringLiteral("pid-me"); }, false,
            "suppress_self_profile"},
        {"15 minutes old", [](auto& t, auto& m) { m.createdAtMs = t.now - 900'000; }, false, ""},
        {"no creation time", [](auto&, auto& m) { m.createdAtMs = 0; }, true, ""},
        {"call in progress", [](auto& t, auto&) { t.decider.setActiveCallInProgress(true); }, false, ""},
        {"store closed", [](auto& t, auto&) { t.lookups.open = false; }, false, ""},
        {"no device id", [](auto& t, auto&) { t.lookups.ownDev.clear(); }, false, ""},
        {"all off (legacy key)",
            [](auto& t, auto&) { t.prefs.setBool(QStringLiteral("settings_notif_all_accounts_v1"), false); }, false,
            ""},
        {"direct chats off", [](auto& t, auto&) { t.prefs.setBool(QStringLiteral("notif_private_chats_v1"), false); },
            false, ""},
        {"rooms off, direct message", [](auto& t, auto&) { t.prefs.setBool(QStringLiteral("notif_groups_v1"), false); },
            true, ""},
        {"muted for ever",
            [](auto& t, auto&) {
                t.lookups.rows[QStringLiteral("bob")] = {QString(), -1, 0, 0};
            },
            false, ""},
        {"muted for ever, mentions only, no mention",
            [](auto& t, auto&) {
                t.lookups.rows[QStringLiteral("bob")] = {QString(), -1, 0, 1};
            },
            false, ""},
        {"muted for ever, mentions only, mentioned",
            [](auto& t, auto& m) {
                t.lookups.rows[QStringLiteral("bob")] = {QString(), -1, 0, 1};
                m.mentionsMe = true;
            },
            true, ""},
        {"timed mute running",
            [](auto& t, auto&) {
                t.lookups.rows[QStringLiteral("bob")] = {QString(), t.now + 1, 1, 0};
            },
            false, ""},
        {"timed mute run out though muted is 1",
            [](auto& t, auto&) {
                t.lookups.rows[QStringLiteral("bob")] = {QString(), t.now - 1, 1, 0};
            },
            true, ""},
        {"muted flag without time",
            [](auto& t, auto&) {
                t.lookups.rows[QStringLiteral("bob")] = {QString(), 0, 1, 0};
            },
            false, ""},
        {"conversation switched off",
            [](auto& t, auto&) { t.prefs.setBool(QStringLiteral("chat_notif_v1_bob_enabled"), false); }, false, ""},
        {"quiet hours now",
            [](auto& t, auto&) {
                t.prefs.setBool(QStringLiteral("chat_notif_v1_bob_quiet_hours"), true);
                t.localHour = 23;
            },
            false, ""},
        {"quiet hours, not now",
            [](auto& t, auto&) {
                t.prefs.setBool(QStringLiteral("chat_notif_v1_bob_quiet_hours"), true);
                t.localHour = 8;
            },
            true, ""},
        {"direct category disabled",
            [](auto& t, auto&) { t.prefs.setBool(QStringLiteral("notif_private_messages_v1"), false); }, false, ""},
    };
    for (const Case& c : cases) {
        IncomingNotificationTest& t = *this;
        t.lookups = FakeNotificationLookups();
        t.decider = IncomingNotificationDecider(&prefs, kT0 - 60'000);
        for (const QString& k : prefs.keys()) {
            prefs.remove(k);
        }
        t.localHour = 12;
        IncomingMessageNotice m = msg(QStringLiteral("bob"));
        c.setUp(t, m);
        const NotificationOutcome o = decide(m);
        EXPECT_EQ(o.banner.has_value(), c.notified) << c.what;
        EXPECT_EQ(names(o).join(QLatin1Char(',')), QString::fromLatin1(c.event)) << c.what;
    }
}

TEST_F(IncomingNotificationTest, OutputsByForegroundHostingAndActiveConversation)
{
    struct Case {
        bool foreground;
        bool hosted;
        bool active;
        bool card;
        bool pushWoke;
        bool banner;
        bool cue;
        bool system;
    };
    const Case cases[] = {
        {true, true, false, true, false, true, false, false},
        {true, true, true, true, false, true, false, false},
        {true, false, true, true, false, false, false, false},
        {true, false, false, true, false, true, true, false},
        {false, true, false, true, false, true, false, false},
        {false, true, false, false, false, false, false, false},
        {false, true, false, true, true, false, false, false},
        {false, false, false, true, false, false, false, true},
        {false, false, false, true, true, false, false, false},
        {false, false, false, false, false, false, false, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        ++row;
        decider = IncomingNotificationDecider(&prefs, 0);
        if (c.hosted) {
            decider.setDesktopHostedNotifications();
        }
        decider.setAppInForeground(c.foreground, now - 60'000);
        decider.setActiveConversation(c.active ? std::optional(QStringLiteral("bob")) : std::nullopt);
        prefs.setBool(QStringLiteral("notif_background_card_v1"), c.card);
        IncomingMessageNotice m = msg(QStringLiteral("bob"));
        lookups.pushWakes.clear();
        if (c.pushWoke) {
            lookups.pushWakes[m.messageEventId] = now - 89'999;
        }
        const NotificationOutcome o = decide(m);
        EXPECT_EQ(o.banner.has_value(), c.banner) << "row " << row;
        EXPECT_EQ(o.cue.has_value(), c.cue) << "row " << row;
        EXPECT_EQ(o.system.has_value(), c.system) << "row " << row;
        later();
    }
}

TEST_F(IncomingNotificationTest, DuplicateLedgersAndTheirPersistence)
{
    const IncomingMessageNotice first = msg(QStringLiteral("bob"));
    ASSERT_TRUE(decide(first).banner);
    later();

    // Same event id: silent.
    IncomingMessageNotice sameId = first;
    sameId.createdAtMs = 0;
    const NotificationOutcome again = decide(sameId);
    EXPECT_FALSE(again.banner);
    EXPECT_TRUE(again.events.empty());

    // Same conversation and creation time under another id.
    IncomingMessageNotice resent = first;
    resent.messageEventId = QStringLiteral("other");
    const NotificationOutcome dup = decide(resent);
    EXPECT_FALSE(dup.banner);
    EXPECT_EQ(names(dup), QStringList{QStringLiteral("suppress_resend_duplicate")});

    // A new controller reads the saved ledger.
    const auto saved = parseJsonObject(prefs.getString(QStringLiteral("notif_dedup_msg_ids_v1")).value().toStdString());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->contains(first.messageEventId.toStdString()));
    EXPECT_TRUE(saved->contains(QStringLiteral("c:bob@%1").arg(first.createdAtMs).toStdString()));
    IncomingNotificationDecider restarted(&prefs, 0);
    later();
    EXPECT_FALSE(restarted.decide(sameId, lookups, texts, now, localHour).banner);

    // A day later the entry is no longer loaded.
    IncomingNotificationDecider nextDay(&prefs, 0);
    now += IncomingNotificationDecider::kLedgerWindowMs;
    EXPECT_TRUE(nextDay.decide(sameId, lookups, texts, now, localHour).banner);
}

TEST_F(IncomingNotificationTest, MessageDuringACallIsNeverNotifiedLater)
{
    decider.setActiveCallInProgress(true);
    const IncomingMessageNotice m = msg(QStringLiteral("bob"));
    EXPECT_FALSE(decide(m).banner);
    decider.setActiveCallInProgress(false);
    later();
    EXPECT_FALSE(decide(m).banner);
}

TEST_F(IncomingNotificationTest, RateLimits)
{
    ASSERT_TRUE(decide(msg(QStringLiteral("bob"))).banner);
    now += 1'000;
    EXPECT_FALSE(decide(msg(QStringLiteral("carol"))).banner) << "another conversation 1 s later";
    now += 1'000;
    EXPECT_FALSE(decide(msg(QStringLiteral("bob"))).banner) << "same conversation 2 s later";
    EXPECT_TRUE(decide(msg(QStringLiteral("carol"))).banner) << "another conversation 2 s later";
    now += 1'199;
    EXPECT_FALSE(decide(msg(QStringLiteral("bob"))).banner) << "1.199 s after any notification";
    now += 1;
    EXPECT_TRUE(decide(msg(QStringLiteral("bob"))).banner) << "1.2 s after any, 3.2 s after this conversation";
}

TEST_F(IncomingNotificationTest, BacklogHoldsBannerAndCueButAdvancesTheRateLimit)
{
    decider.setAppInForeground(true, now - 5'000);
    NotificationOutcome o = decide(msg(QStringLiteral("bob")));
    EXPECT_FALSE(o.banner);
    EXPECT_FALSE(o.cue);
    EXPECT_EQ(
        names(o), (QStringList{QStringLiteral("suppress_backlog_banner"), QStringLiteral("suppress_backlog_cue")}));
    EXPECT_EQ(o.events[0].fields[1].second.toLongLong(), 5'000);
    now += 1'000;
    EXPECT_TRUE(decide(msg(QStringLiteral("carol"))).events.empty()) << "rate limit advanced by the backlog message";

    // A message older than 90 s is backlog too.
    now += 60'000;
    IncomingMessageNotice old = msg(QStringLiteral("dave"));
    old.createdAtMs = now - 90'001;
    o = decide(old);
    EXPECT_FALSE(o.banner);
    EXPECT_EQ(names(o).value(0), QStringLiteral("suppress_backlog_banner"));
}

TEST_F(IncomingNotificationTest, TitleBodyAndSeedByPresentation)
{
    decider.setDesktopHostedNotifications();
    lookups.names[QStringLiteral("bob")] = QStringLiteral("Bob");
    lookups.names[QStringLiteral("pid-carol")] = QStringLiteral("Carol");
    lookups.rows[QStringLiteral("group:r")] = {QStringLiteral("Team"), 0, 0, 0};
    lookups.nicknames[QStringLiteral("pid-x")] = QStringLiteral(" Xena ");

    const QString longText = QString(150, QLatin1Char('a'));
    ChatNotifEvent e = *decide(msg(QStringLiteral("bob"), longText)).banner;
    EXPECT_EQ(e.title, QStringLiteral("Bob"));
    EXPECT_EQ(e.body, QString(100, QLatin1Char('a')) + QStringLiteral("..."));
    EXPECT_EQ(e.avatarSeed, QStringLiteral("bob"));
    later();

    IncomingMessageNotice roomMsg = msg(QStringLiteral("group:r"), QStringLiteral("  hi\n\tall  "));
    roomMsg.senderProfileId = QStringLiteral("pid-carol");
    e = *decide(roomMsg).banner;
    EXPECT_EQ(e.title, QStringLiteral("Carol")) << "a room message is titled by its sender alone";
    EXPECT_EQ(e.body, QStringLiteral("hi all"));
    EXPECT_EQ(e.avatarSeed, QStringLiteral("pid-carol"));
    later();

    // A spoiler stays hidden and markup goes.
    e = *decide(msg(QStringLiteral("bob"), QStringLiteral("**meet** ||at noon||"))).banner;
    EXPECT_EQ(e.body, QStringLiteral("meet ") + QString(3, QChar(u'\u2592')));
    later();

    e = *decide(msg(QStringLiteral("req:pid-x"))).banner;
    EXPECT_EQ(e.title, QStringLiteral("Xena"));
    later();
    e = *decide(msg(QStringLiteral("stranger"))).banner;
    EXPECT_EQ(e.title, texts.genericContact);
    later();

    // Sender hidden.
    prefs.setInt(QStringLiteral("notif_privacy_level_v1"), 0);
    e = *decide(msg(QStringLiteral("bob"))).banner;
    EXPECT_EQ(e.title, QStringLiteral("Quorvell"));
    EXPECT_EQ(e.body, texts.newMessage);
    EXPECT_EQ(e.avatarSeed, std::nullopt);
    EXPECT_EQ(e.avatarPath, std::nullopt);
    later();
    e = *decide(msg(QStringLiteral("group:r"))).banner;
    EXPECT_EQ(e.title, QStringLiteral("Team"));
    EXPECT_EQ(e.avatarSeed, QStringLiteral("group:r"));
    later();

    // Sender only: an attachment (no text) and a text both read "New message".
    prefs.setInt(QStringLiteral("notif_privacy_level_v1"), 1);
    IncomingMessageNotice attachment = msg(QStringLiteral("bob"));
    attachment.text.reset();
    e = *decide(attachment).banner;
    EXPECT_EQ(e.title, QStringLiteral("Bob"));
    EXPECT_EQ(e.body, texts.newMessage);
}

TEST_F(IncomingNotificationTest, AvatarOnlyWhenTheFileHasBytes)
{
    decider.setDesktopHostedNotifications();
    const QString empty = dir.filePath(QStringLiteral("empty.png"));
    const QString full = dir.filePath(QStringLiteral("full.png"));
    QFile(empty).open(QIODevice::WriteOnly);
    {
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("png");
    }
    lookups.peerAvatars[QStringLiteral("bob")] = empty;
    EXPECT_EQ(decide(msg(QStringLiteral("bob"))).banner->avatarPath, std::nullopt);
    later();
    lookups.peerAvatars[QStringLiteral("bob")] = full;
    EXPECT_EQ(decide(msg(QStringLiteral("bob"))).banner->avatarPath, full);
    later();

    // A room without its own avatar takes its sender's.
    IncomingMessageNotice roomMsg = msg(QStringLiteral("group:r"));
    roomMsg.senderProfileId = QStringLiteral("bob");
    lookups.names[QStringLiteral("bob")] = QStringLiteral("Bob");
    lookups.roomAvatars[QStringLiteral("group:r")] = dir.filePath(QStringLiteral("missing.png"));
    EXPECT_EQ(decide(roomMsg).banner->avatarPath, full);
}

TEST_F(IncomingNotificationTest, CueFollowsPolicyAndInAppSwitches)
{
    prefs.setBool(QStringLiteral("settings_notif_in_app_sound_v1"), false);
    NotificationOutcome o = decide(msg(QStringLiteral("bob")));
    ASSERT_TRUE(o.cue);
    EXPECT_FALSE(o.cue->sound);
    EXPECT_TRUE(o.cue->vibrate);
    EXPECT_EQ(o.cue->assetPath, QStringLiteral("assets/app_ui/sounds/noti/bubble_mail.mp3"));
    later();

    prefs.setBool(QStringLiteral("chat_notif_v1_bob_vibration"), false);
    o = decide(msg(QStringLiteral("bob")));
    EXPECT_TRUE(o.banner);
    EXPECT_FALSE(o.cue) << "neither sound nor vibration";
}

TEST(NotificationTextsTest, EveryCatalogueGivesTexts)
{
    for (const l10n::CatalogueLanguage language : l10n::kCatalogueLanguages) {
        const auto l10n
            = lookupAppLocalizations(l10n::LocaleCodes{l10n::localeNameOf(language).section(QLatin1Char('_'), 0, 0),
                QString(), l10n::localeNameOf(language).section(QLatin1Char('_'), 1, 1)});
        ASSERT_TRUE(l10n);
        const NotificationTexts texts = NotificationTexts::from(*l10n);
        EXPECT_FALSE(texts.room.isEmpty());
        EXPECT_FALSE(texts.request.isEmpty());
        EXPECT_FALSE(texts.genericContact.isEmpty());
        EXPECT_FALSE(texts.newMessage.isEmpty());
    }
}

} // namespace
} // namespace quorvell
