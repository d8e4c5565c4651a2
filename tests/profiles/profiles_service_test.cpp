#include "profiles/profiles_service.h"

#include "core/base64.h"
#include "core/preferences_store.h"
#include "crypto/primitives.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "support/coro_test.h"
#include "support/fakes/fake_key_server.h"
#include "support/test_runtime.h"
#include "transport/keys_client.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kProfile = QStringLiteral("prof-ann-000001");
const std::string kSecret = "c2VjcmV0LWFubg==";

// One device of an account with a real store, talking to the fake key
// server.
struct Device final : ProfilesHost, ProfileContactLookup {
    Device(FakeKeyServer& server, QString profile, QString device)
        : fake(server)
        , profileId(std::move(profile))
        , deviceId(std::move(device))
        , identity(crypto::ed25519Generate())
    {
        prefs = &rt.installPrefs();
        db = rt.openStore();
        keys = std::make_unique<KeysClient>(
            rt.ctx, QUrl(QString::fromStdString(fake.baseUrl())), QStringLiteral("1"), fake.responseKeys());
        fake.addDevice(profileId.toStdString(), deviceId.toStdString(), identity.publicKey);
    }
    ~Device() override
    {
        if (service) {
            service->stop();
        }
    }
    ProfilesService& start()
    {
        service = std::make_unique<ProfilesService>(rt.ctx, *this, *this);
        service->startLocal();
        return *service;
    }

    QString profilesProfileId() const override { return profileId; }
    QString profilesDeviceId() const override { return deviceId; }
    PreferencesStore& profilesPreferences() override { return *prefs; }
    AppDb* profilesStore() override { return db.get(); }
    KeysClient* profilesKeysClient() override { return keys.get(); }
    bool profilesTransportBlocked() const override { return false; }
    bool profilesInForeground() const override { return true; }
    QString profilesDocumentsDir() const override { return rt.docsDir(); }
    QCoro::Task<std::optional<QString>> profilesProfileSecretB64() override
    {
        co_return QString::fromStdString(kSecret);
    }
    QCoro::Task<std::optional<QString>> profilesSignB64(QByteArray message) override
    {
        co_return QString::fromLatin1(b64Encode(crypto::ed25519Sign(identity, message)));
    }
    int64_t profilesServerNowMs() override { return fake.clock.nowMs(); }
    QString profilesActiveConversationId() const override { return activeConversation; }
    void profilesNoteOwnDevice(const QString& id) override { ownDevices.insert(id); }
    void profilesOwnProfileDeleted() override { ++profileGone; }
    bool profilesChangesOpen() const override { return true; }
    QCoro::Task<bool> isContact(QString id) override { co_return contacts.contains(id); }
    // Stands in for the host's HEIF decoder: a green picture.
    QCoro::Task<std::optional<QByteArray>> profilesTranscodeHeif(QByteArray bytes) override
    {
        heifSeen << bytes;
        QImage green(300, 200, QImage::Format_RGB32);
        green.fill(Qt::green);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        green.save(&buffer, "PNG");
        co_return png;
    }

    // Waits for the publish queue to empty and the server to have seen n
    // publications.
    bool publishSettles(size_t n)
    {
        return spinUntil([&] { return !service->publishDraining() && fake.metaPublications().size() >= n; }, 30000);
    }
    std::optional<DbRow> metaRow(const QString& id) { return rt.drive(db->contacts().profileMetaGet(id)); }
    // The store learns another device's identity key (as a device refresh
    // would store it).
    void knowKeyOf(const Device& other)
    {
        rt.drive(db->contacts().contactDeviceUpsert({other.profileId, other.deviceId,
            QString::fromLatin1(b64Encode(other.identity.publicKey)), QStringLiteral("spk"), QStringLiteral("sig")}));
    }

    FakeKeyServer& fake;
    QString profileId;
    QString deviceId;
    crypto::Ed25519KeyPair identity;
    TestRuntime rt;
    PreferencesStore* prefs = nullptr;
    std::unique_ptr<AppDb> db;
    std::unique_ptr<KeysClient> keys;
    std::unique_ptr<ProfilesService> service;
    QString activeConversation;
    QSet<QString> ownDevices;
    QSet<QString> contacts;
    int profileGone = 0;
    QList<QByteArray> heifSeen;
};

class ProfilesServiceTest : public ::testing::Test {
protected:
    ProfilesServiceTest() { fake.addProfile(kProfile.toStdString(), kSecret); }
    FakeKeyServer fake;
};

TEST_F(ProfilesServiceTest, APublishIsSignedAcceptedAndAdoptedByAnotherOwnDeviceUnlessItHasAnUnpublishedEdit)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    Device b(fake, kProfile, QStringLiteral("dev-b"));
    Device c(fake, kProfile, QStringLiteral("dev-c"));
    // c restarts after a failed publish of its own nickname.
    c.prefs->setString(QStringLiteral("my_nickname_v1"), QStringLiteral("Local"));
    c.prefs->setBool(QStringLiteral("quorvell_my_profile_meta_unpublished_v1"), true);
    a.start();
    b.start();
    c.start();

    a.rt.drive(a.service->setMyFrame(QStringLiteral("gold")));
    a.rt.drive(a.service->setMyNickname(QStringLiteral("  Ann \n\n Lee ")));
    ASSERT_TRUE(a.publishSettles(2));
    EXPECT_EQ(a.service->ownMetaEditRevision(), a.service->ownMetaPublishedRevision());
    EXPECT_FALSE(a.prefs->containsKey(QStringLiteral("quorvell_my_profile_meta_unpublished_v1")));
    const auto record = fake.profileMeta(kProfile.toStdString());
    EXPECT_EQ(record.value("nickname", ""), "Ann Lee");
    EXPECT_EQ(record.value("frame_id", ""), "gold");
    EXPECT_GT(record.value("meta_rev", int64_t{0}), 0);
    EXPECT_TRUE(record.at("bio").is_null());
    EXPECT_TRUE(fake.refusals().empty());

    b.knowKeyOf(a);
    runTask(b.service->_refreshAndAdoptMyPublishedProfileMeta(kProfile), 20000);
    EXPECT_EQ(b.service->myNickname(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(b.service->myFrameId(), QStringLiteral("gold"));
    EXPECT_EQ(b.prefs->getString(QStringLiteral("my_nickname_v1")), QStringLiteral("Ann Lee"));

    runTask(c.service->_refreshAndAdoptMyPublishedProfileMeta(kProfile), 20000);
    EXPECT_EQ(c.service->myNickname(), QStringLiteral("Local"));
    ASSERT_TRUE(c.metaRow(kProfile).has_value()); // the record was read, only not adopted
}

TEST_F(ProfilesServiceTest, AReaderRefusesAReplayedOlderRecordAndAFieldTheServerAltered)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    const QString peer = QStringLiteral("prof-reader-0001");
    fake.addProfile(peer.toStdString(), "cmVhZGVy");
    Device reader(fake, peer, QStringLiteral("dev-r"));
    a.start();
    reader.start();
    reader.knowKeyOf(a);

    a.rt.drive(a.service->setMyNickname(QStringLiteral("One")));
    ASSERT_TRUE(a.publishSettles(1));
    const auto first = fake.profileMeta(kProfile.toStdString());
    a.rt.drive(a.service->setMyNickname(QStringLiteral("Two")));
    ASSERT_TRUE(a.publishSettles(2));
    const auto second = fake.profileMeta(kProfile.toStdString());
    ASSERT_GT(second.value("meta_rev", int64_t{0}), first.value("meta_rev", int64_t{0}));

    EXPECT_TRUE(runTask(reader.service->_refreshProfileMetaInternal(kProfile), 20000).ok);
    EXPECT_EQ(reader.metaRow(kProfile)->text(u"nickname"), QStringLiteral("Two"));

    fake.setProfileMeta(kProfile.toStdString(), first);
    EXPECT_FALSE(runTask(reader.service->_refreshProfileMetaInternal(kProfile), 20000).ok);
    EXPECT_EQ(reader.metaRow(kProfile)->text(u"nickname"), QStringLiteral("Two"));

    auto altered = second;
    altered["frame_id"] = "crown";
    altered["updated_at_ms"] = second.value("updated_at_ms", int64_t{0}) + 1;
    fake.setProfileMeta(kProfile.toStdString(), altered);
    EXPECT_FALSE(runTask(reader.service->_refreshProfileMetaInternal(kProfile), 20000).ok);
    EXPECT_EQ(reader.metaRow(kProfile)->text(u"frame_id"), QString());

    // A record of the old form (no revision, no record signature) is still
    // read by a reader that never held a revised one.
    const QString legacy = QStringLiteral("prof-legacy-0001");
    fake.addProfile(legacy.toStdString(), "bGVnYWN5");
    fake.setProfileMeta(
        legacy.toStdString(), {{"exists", true}, {"nickname", "Old"}, {"updated_at_ms", 5}, {"frame_id", nullptr}});
    EXPECT_TRUE(runTask(reader.service->_refreshProfileMetaInternal(legacy), 20000).ok);
    EXPECT_EQ(reader.metaRow(legacy)->text(u"nickname"), QStringLiteral("Old"));
}

// A server that refuses the big picture gets the fallback, each attempt
// signed anew; the text fields get through either way.
TEST_F(ProfilesServiceTest, TheAttemptLadderFallsBackToTheSmallerPicture)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    a.start();
    QRandomGenerator rng(11);
    QImage noisy(600, 600, QImage::Format_RGB32);
    for (int y = 0; y < noisy.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(noisy.scanLine(y));
        for (int x = 0; x < noisy.width(); ++x) {
            line[x] = rng.generate() | 0xFF000000u;
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noisy.save(&buffer, "PNG");
    fake.metaMaxAvatarChars = 200'000;

    runTask(a.service->setMyAvatarFromImageBytes(png), 60000);
    ASSERT_TRUE(a.publishSettles(2));
    const auto sent = fake.metaPublications();
    ASSERT_EQ(sent.size(), 2u);
    const std::string big = sent[0].value("avatar_png_b64", "");
    const std::string small = sent[1].value("avatar_png_b64", "");
    EXPECT_GT(big.size(), 200'000u);
    EXPECT_LE(big.size(), (512'000u + 2) / 3 * 4);
    EXPECT_LE(small.size(), (120'000u + 2) / 3 * 4);
    EXPECT_NE(sent[0].value("signature_b64", ""), sent[1].value("signature_b64", ""));
    EXPECT_EQ(fake.profileMeta(kProfile.toStdString()).value("avatar_png_b64", ""), small);
}

// Three profiles per tick at most, none again within 45 s, in virtual time.
TEST_F(ProfilesServiceTest, ThePacedPassRefreshesThreePerTickAndEachAtMostEvery45Seconds)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    a.start();
    for (int i = 0; i < 5; ++i) {
        const QString peer = QStringLiteral("prof-peer-%1").arg(i);
        fake.addProfile(peer.toStdString(), "cGVlcg==");
        fake.setProfileMeta(peer.toStdString(), {{"exists", true}, {"nickname", "P"}, {"updated_at_ms", 1}});
        a.rt.drive(a.db->contacts().contactUpsert(std::nullopt, peer));
    }
    const auto refreshed = [&] { return a.rt.countLog(QStringLiteral("event=meta.refreshed")); };
    runTask(a.service->_metaRefreshTick(true, 3, a.rt.nowMs()), 30000);
    EXPECT_EQ(refreshed(), 3);
    // The cursor jumps ahead by the steps taken: the fifth is reached on the
    // next tick.
    a.rt.advanceMs(3'000);
    runTask(a.service->_metaRefreshTick(true, 3, a.rt.nowMs()), 30000);
    EXPECT_EQ(refreshed(), 4);
    a.rt.advanceMs(3'000);
    runTask(a.service->_metaRefreshTick(true, 3, a.rt.nowMs()), 30000);
    EXPECT_EQ(refreshed(), 5);
    for (int t = 0; t < 12; ++t) {
        a.rt.advanceMs(3'000);
        runTask(a.service->_metaRefreshTick(true, 3, a.rt.nowMs()), 30000);
    }
    EXPECT_EQ(refreshed(), 5); // 42 s after the first pass
    a.rt.advanceMs(3'000);
    runTask(a.service->_metaRefreshTick(true, 3, a.rt.nowMs()), 30000);
    EXPECT_EQ(refreshed(), 8);
    // In the background (budget 0) nothing is refreshed.
    a.rt.advanceMs(60'000);
    runTask(a.service->_metaRefreshTick(true, 0, a.rt.nowMs()), 30000);
    EXPECT_EQ(refreshed(), 8);

    // A profile the server does not know backs off from 15 s.
    const QString gone = QStringLiteral("prof-gone-0001");
    a.rt.drive(a.db->contacts().contactUpsert(std::nullopt, gone));
    a.rt.advanceMs(60'000);
    runTask(a.service->_metaRefreshTick(true, 10, a.rt.nowMs()), 30000);
    const _MetaRefreshState state = a.service->metaRefreshStates().value(gone);
    EXPECT_EQ(state.failures, 1);
    EXPECT_EQ(state.nextAllowedAtMs - a.rt.nowMs(), 15'000);
}

TEST_F(ProfilesServiceTest, PresenceIsReportedAtMostEvery45SecondsUnlessForcedOrHidden)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    a.start();
    runTask(a.service->_publishPresenceHeartbeatBestEffort(false), 20000);
    runTask(a.service->_publishPresenceHeartbeatBestEffort(false), 20000);
    EXPECT_EQ(fake.heartbeats().size(), 1u);
    a.rt.advanceMs(44'999);
    runTask(a.service->_publishPresenceHeartbeatBestEffort(false), 20000);
    EXPECT_EQ(fake.heartbeats().size(), 1u);
    runTask(a.service->_publishPresenceHeartbeatBestEffort(true), 20000);
    EXPECT_EQ(fake.heartbeats().size(), 2u);
    a.rt.advanceMs(45'000);
    runTask(a.service->_publishPresenceHeartbeatBestEffort(false), 20000);
    EXPECT_EQ(fake.heartbeats().size(), 3u);

    a.rt.drive(a.service->setPrivacyAudience(QStringLiteral("last_seen"), QStringLiteral("nobody")));
    a.rt.advanceMs(60'000);
    runTask(a.service->_publishPresenceHeartbeatBestEffort(true), 20000);
    EXPECT_EQ(fake.heartbeats().size(), 3u);
    EXPECT_EQ(a.profileGone, 0);
}

// A device whose owner was unknown kept its messages in a provisional
// "dev:" conversation; once the key server names the owner, that
// conversation joins the owner's.
TEST_F(ProfilesServiceTest, TheDeviceOwnerLookupMovesTheProvisionalConversationToItsOwner)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    const QString peer = QStringLiteral("prof-bob-000001");
    fake.addProfile(peer.toStdString(), "Ym9i");
    Device bob(fake, peer, QStringLiteral("dev-bob"));
    a.start();
    const QString provisional = QStringLiteral("dev:dev-bob");
    a.rt.drive(a.db->conversations().convoEnsure1to1(provisional));

    // The key server's signed answer; the conversation views' warm-up
    // resolves "dev:" and moves the conversation.
    const std::shared_ptr<InboundProfilesHandoff> handoff = a.service->inboundHandoff();
    EXPECT_EQ(runTask(a.service->_lookupProfileForDeviceAuthed(QStringLiteral("dev-bob")), 20000), peer);
    EXPECT_TRUE(a.rt.drive(a.db->conversations().convoGet(provisional)).has_value());
    EXPECT_EQ(runTask(a.service->_resolvePeerProfileId(provisional), 20000), peer);
    EXPECT_FALSE(a.rt.drive(a.db->conversations().convoGet(provisional)).has_value());
    EXPECT_TRUE(a.rt.drive(a.db->conversations().convoGet(peer)).has_value());
    EXPECT_EQ(a.rt.drive(a.db->contacts().deviceProfileCached(QStringLiteral("dev-bob"))), peer);

    // An own device found this way joins the own devices.
    Device a2(fake, kProfile, QStringLiteral("dev-a2"));
    EXPECT_EQ(runTask(a.service->_resolveProfileIdForDevice(QStringLiteral("dev-a2")), 20000), kProfile);
    EXPECT_TRUE(a.ownDevices.contains(QStringLiteral("dev-a2")));

    // The inbound gate reads this user's own audience.
    EXPECT_TRUE(handoff->audienceAllows(QStringLiteral("messages"), false));
    a.rt.drive(a.service->setPrivacyAudience(QStringLiteral("messages"), QStringLiteral("contacts")));
    EXPECT_FALSE(handoff->audienceAllows(QStringLiteral("messages"), false));
    EXPECT_TRUE(handoff->audienceAllows(QStringLiteral("messages"), true));
}

// The months are clamped and published; a server value wins, clamped too.
TEST_F(ProfilesServiceTest, TheInactivityPolicyIsClampedPublishedAndTakenFromTheServer)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    a.start();
    // At start-up a server without a value gets the local one (24).
    runTask(a.service->_syncProfileInactivityStatusBestEffort(true, true), 20000);
    EXPECT_EQ(fake.inactivityMonths(kProfile.toStdString()), 24);
    runTask(a.service->setPrivacyDeleteAccountMonths(0), 20000);
    EXPECT_EQ(a.service->privacyDeleteAccountMonths(), 1);
    EXPECT_EQ(fake.inactivityMonths(kProfile.toStdString()), 1);
    ProfileInactivityStatus fromServer;
    fromServer.exists = true;
    fromServer.ok = true;
    fromServer.deleteAfterInactivityMonths = 36;
    a.service->_applyProfileInactivityStatus(fromServer);
    EXPECT_EQ(a.service->privacyDeleteAccountMonths(), 24);
    EXPECT_EQ(a.prefs->getInt(QStringLiteral("settings_privacy_delete_account_months_v1")), 24);
}

// A peer's last activity and published picture show only as its audiences
// allow; a locally set contact picture always shows.
TEST_F(ProfilesServiceTest, APeersLastSeenAndPictureFollowItsAudiences)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    a.start();
    const QString peer = QStringLiteral("prof-peer-seen1");
    const QString picture = QDir(a.rt.docsDir()).filePath(QStringLiteral("peer.png"));
    QDir().mkpath(a.rt.docsDir());
    {
        QFile f(picture);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("png");
    }
    ProfileMetaRecord meta;
    meta.profileId = peer;
    meta.avatarPath = picture;
    meta.privacyAudienceJson = QStringLiteral(R"({"photo":"contacts","last_seen":"contacts"})");
    meta.updatedAtMs = 1;
    a.rt.drive(a.db->contacts().profileMetaUpsert(meta));
    a.rt.drive(a.db->contacts().profileMetaUpdateLastSeen(peer, a.rt.nowMs() - 89'999));

    EXPECT_FALSE(runTask(a.service->cachedProfileAvatarPath(peer)).has_value());
    EXPECT_FALSE(runTask(a.service->peerLastSeenMsForConversation(QStringLiteral("req:") + peer)).has_value());
    a.rt.drive(a.db->contacts().contactUpsert(std::nullopt, peer));
    EXPECT_EQ(runTask(a.service->cachedProfileAvatarPath(peer)), picture);
    EXPECT_EQ(runTask(a.service->peerLastSeenMsForConversation(QStringLiteral("req:") + peer)), a.rt.nowMs() - 89'999);
    EXPECT_TRUE(runTask(a.service->isConversationPeerOnline(peer)));
    a.rt.advanceMs(1);
    EXPECT_FALSE(runTask(a.service->isConversationPeerOnline(peer)));
    EXPECT_TRUE(runTask(a.service->canForwardFromProfile(peer)));
    EXPECT_TRUE(runTask(a.service->canForwardFromProfile(std::nullopt)));
}

// Gallery entries repeated, of the wrong kind or missing: one entry stays,
// and the lists are written back because the kind filter dropped one.
TEST_F(ProfilesServiceTest, MediaListsAreCleanedAtStartUp)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    QDir().mkpath(a.rt.docsDir());
    const QString jpg = QDir(a.rt.docsDir()).filePath(QStringLiteral("a.jpg"));
    const QString mp3 = QDir(a.rt.docsDir()).filePath(QStringLiteral("song.mp3"));
    for (const QString& path : {jpg, mp3}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    a.prefs->setStringList(QStringLiteral("profile_gallery_paths_v1"),
        {jpg, jpg, mp3, QDir(a.rt.docsDir()).filePath(QStringLiteral("b.png"))});
    a.start();
    EXPECT_EQ(a.service->profileGalleryPaths(), QStringList{jpg});
    EXPECT_EQ(a.prefs->getStringList(QStringLiteral("profile_gallery_paths_v1")), QStringList{jpg});
}

// An icon avatar whose file is gone is drawn again at start-up, with the
// stored gradient row clamped into the table.
TEST_F(ProfilesServiceTest, AnIconAvatarIsDrawnAgainAtStartUp)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    QDir().mkpath(a.rt.docsDir());
    const QString icon = QDir(a.rt.docsDir()).filePath(QStringLiteral("icon.png"));
    QImage glyph(40, 40, QImage::Format_ARGB32);
    glyph.fill(Qt::white);
    ASSERT_TRUE(glyph.save(icon, "PNG"));
    a.prefs->setString(QStringLiteral("my_avatar_path_v1"), QStringLiteral("/gone/my_avatar_1.png"));
    a.prefs->setString(QStringLiteral("profile_icon_asset_path_v1"), icon);
    a.prefs->setInt(QStringLiteral("profile_avatar_gradient_index_v1"), 25);
    a.prefs->setDouble(QStringLiteral("profile_avatar_icon_scale_v1"), 0.5);
    a.start();
    const std::optional<QString> path = a.service->myAvatarPath();
    ASSERT_TRUE(path.has_value());
    const QImage drawn(*path);
    ASSERT_EQ(drawn.size(), QSize(512, 512));
    EXPECT_EQ(QColor(drawn.pixel(0, 0)), QColor(0x1F, 0x1F, 0x1F)); // row 18
    EXPECT_EQ(a.prefs->getInt(QStringLiteral("profile_avatar_gradient_index_v1")), 18);
}

// A HEIC picture is decoded through the host's codecs, for the avatar and
// for the published picture alike.
TEST_F(ProfilesServiceTest, AHeicPictureGoesThroughTheHostsDecoder)
{
    Device a(fake, kProfile, QStringLiteral("dev-a"));
    a.start();
    const QByteArray heic = QByteArray("\0\0\0\x18"
                                       "ftypheic\0\0\0\0mif1heic",
                                24)
        + QByteArray(64, 'x');
    runTask(a.service->setMyAvatarFromImageBytes(heic), 30000);
    ASSERT_TRUE(a.publishSettles(1));
    const QImage avatar(a.service->myAvatarPath().value_or(QString()));
    ASSERT_EQ(avatar.size(), QSize(512, 512));
    EXPECT_EQ(QColor(avatar.pixel(5, 5)), QColor(Qt::green));
    EXPECT_GE(a.heifSeen.size(), 2); // the avatar, then the publish from the original
    EXPECT_FALSE(fake.profileMeta(kProfile.toStdString()).value("avatar_png_b64", "").empty());
}

} // namespace
} // namespace quorvell::test
