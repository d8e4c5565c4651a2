// The recovery kit and social recovery between several accounts: an owner,
// three guardians and the new install that asks for the owner's profile.

#include "account_backup_fixture.h"

#include "backup/restore_error_classification.h"
#include "storage/app_db_events.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kKitPassword = QStringLiteral("Kit-Pass1!");

TEST(RecoveryKit, RestoresTheIdentityOntoAnotherInstall)
{
    BackupAccount owner;
    owner.signIn(QStringLiteral("prof-o"), QStringLiteral("dev-o"));
    const QString kit = runTask(owner.service->createRecoveryKitPayload(kKitPassword), 30000);
    ASSERT_TRUE(kit.startsWith(QStringLiteral("quorvell-recovery:v1:")));

    BackupAccount fresh;
    fresh.freshInstall();
    try {
        runTask(fresh.service->restoreFromRecoveryKitPayload(QStringLiteral("Wrong-Pass1!"), kit), 30000);
        FAIL() << "opened with the wrong password";
    } catch (const EncryptedRestoreException& e) {
        EXPECT_EQ(e.kind(), EncryptedRestoreFailureKind::wrongPassword);
    }
    EXPECT_EQ(fresh.stops, 0);
    runTask(fresh.service->restoreFromRecoveryKitPayload(kKitPassword, kit), 30000);
    EXPECT_EQ(fresh.restartedAs, QStringLiteral("dev-o"));
    EXPECT_EQ(fresh.prefs().getString(QStringLiteral("profile_id")), QStringLiteral("prof-o"));
    fresh.profileId = QStringLiteral("prof-o");
    fresh.deviceId = QStringLiteral("dev-o");
    EXPECT_EQ(fresh.exportedKeys(), owner.exportedKeys());
}

enum class KitFault { stop, setAside, profileSecret, deviceKeys };

struct KitFaultCase {
    const char* name;
    KitFault fault;
};

class RecoveryKitRollbackTest : public ::testing::TestWithParam<KitFaultCase> { };

// A kit that cannot be applied leaves the installation it was restored over
// as it was: store, preferences, keychain and media, restarted on the
// previous identity.
TEST_P(RecoveryKitRollbackTest, FailureKeepsThePreviousInstallation)
{
    BackupAccount owner;
    owner.signIn(QStringLiteral("prof-o"), QStringLiteral("dev-o"));
    const QString payload = runTask(owner.service->createRecoveryKitPayload(kKitPassword), 30000);

    BackupAccount target;
    target.signIn(QStringLiteral("prof-old"), QStringLiteral("dev-old"));
    target.prefs().setBool(QStringLiteral("keys_published_v1_dev-old"), true);
    EventInsert e;
    e.eventId = QStringLiteral("old-1");
    e.convoId = QStringLiteral("peer-x");
    e.type = QStringLiteral("msg");
    e.senderDeviceId = QStringLiteral("dev-x");
    e.ciphertextB64 = QStringLiteral("Y2lwaGVy");
    e.createdAtMs = 1'000;
    e.localState = QStringLiteral("received");
    runTask(target.db->events().insertEvent(e));
    runTask(target.db->close());
    target.db.reset();
    const Json prefsBefore = target.prefs().snapshot();
    const auto keychainBefore = target.rt.keychain->items();

    bool armed = true;
    switch (GetParam().fault) {
    case KitFault::stop:
        target.failStop = true;
        break;
    case KitFault::setAside: {
        QDir().mkpath(target.rt.dbPath() + QStringLiteral(".swap-previous/blocker"));
        break;
    }
    case KitFault::profileSecret:
    case KitFault::deviceKeys: {
        const QString match
            = GetParam().fault == KitFault::deviceKeys ? QStringLiteral("dev-o") : QStringLiteral("prof-o");
        target.rt.keychain->setFailureHook(
            [&armed, match](const InMemoryKeychainBackend::Call& call) -> std::optional<KeychainException> {
                if (armed && call.op == InMemoryKeychainBackend::Op::write && call.name.contains(match)) {
                    armed = false;
                    return KeychainException(
                        QString::fromLatin1(KeychainException::kOther), QStringLiteral("injected"));
                }
                return std::nullopt;
            });
        break;
    }
    }
    const RecoveryKitPlainV1 kit = runTask(RecoveryKitV1::decryptFromPayload(kKitPassword, payload), 30000);
    try {
        runTask(target.service->restoreFromRecoveryKit(kit), 30000);
        FAIL() << "the injected failure did not reach the caller";
    } catch (const SafeBackupRestoreFailed& failed) {
        EXPECT_TRUE(failed.previousDataKept());
    }
    target.rt.keychain->setFailureHook(nullptr);

    EXPECT_EQ(target.prefs().snapshot(), prefsBefore);
    const auto keychainAfter = target.rt.keychain->items();
    EXPECT_EQ(keychainAfter.size(), keychainBefore.size());
    for (const auto& [name, item] : keychainBefore) {
        const auto it = keychainAfter.find(name);
        ASSERT_NE(it, keychainAfter.end()) << name.toStdString();
        EXPECT_EQ(it->second.value, item.value) << name.toStdString();
    }
    EXPECT_EQ(target.mediaClears, 0);
    EXPECT_EQ(target.restartsAfterFailure, 1);
    EXPECT_FALSE(target.restartedAs.has_value());
    target.openStore();
    EXPECT_EQ(runTask(target.db->events().countEvents()), 1);
}

INSTANTIATE_TEST_SUITE_P(EachStep, RecoveryKitRollbackTest,
    ::testing::Values(KitFaultCase{"stop", KitFault::stop}, KitFaultCase{"setAside", KitFault::setAside},
        KitFaultCase{"profileSecret", KitFault::profileSecret}, KitFaultCase{"deviceKeys", KitFault::deviceKeys}),
    [](const ::testing::TestParamInfo<KitFaultCase>& kitCase) { return std::string(kitCase.param.name); });

TEST(RecoveryKit, RestoreOverAnAccountReplacesItsStoreAndMedia)
{
    BackupAccount owner;
    owner.signIn(QStringLiteral("prof-o"), QStringLiteral("dev-o"));
    const QString payload = runTask(owner.service->createRecoveryKitPayload(kKitPassword), 30000);
    BackupAccount target;
    target.signIn(QStringLiteral("prof-old"), QStringLiteral("dev-old"));
    runTask(target.db->close());
    target.db.reset();

    runTask(target.service->restoreFromRecoveryKitPayload(kKitPassword, payload), 30000);
    EXPECT_EQ(target.restartedAs, QStringLiteral("dev-o"));
    EXPECT_EQ(target.mediaClears, 1);
    EXPECT_FALSE(QFileInfo::exists(target.rt.dbPath()));
    EXPECT_FALSE(QFileInfo::exists(target.rt.dbPath() + QStringLiteral(".swap-previous")));
    EXPECT_EQ(target.prefs().getString(QStringLiteral("profile_id")), QStringLiteral("prof-o"));
}

class SocialRecoveryTest : public ::testing::Test {
protected:
    SocialRecoveryTest()
    {
        join(owner, "prof-o", "dev-o");
        join(g1, "prof-g1", "dev-g1");
        join(g2, "prof-g2", "dev-g2");
        join(g3, "prof-g3", "dev-g3");
        join(requester, "prof-new", "dev-new");
    }
    void join(BackupAccount& a, const char* profile, const char* device)
    {
        a.signIn(QString::fromLatin1(profile), QString::fromLatin1(device));
        a.postbox = &postbox;
        postbox.byProfile[a.profileId] = &a;
    }
    SocialRecoveryProgress progress() { return runTask(requester.service->socialRecoveryProgress()); }

    Postbox postbox;
    BackupAccount owner, g1, g2, g3, requester;
};

TEST_F(SocialRecoveryTest, TwoOfThreeGuardiansBringTheProfileBack)
{
    runTask(owner.service->setupSocialRecovery(
                {QStringLiteral("prof-g1"), QStringLiteral(" prof-g2 "), QStringLiteral("prof-g1"),
                    QStringLiteral("prof-o"), QStringLiteral("prof-g3")},
                2),
        30000);
    postbox.deliverAll();
    const auto state = runTask(owner.service->socialRecoveryGuardians());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->guardians.size(), 3u);
    EXPECT_EQ(state->accepted(), 3) << "every guardian acknowledged its share";
    for (BackupAccount* g : {&g1, &g2, &g3}) {
        const auto held = runTask(g->service->heldGuardianShares());
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held.front().ownerProfileId, QStringLiteral("prof-o"));
    }

    const QString code = runTask(requester.service->startSocialRecoveryRequest()).encode();
    EXPECT_EQ(runTask(requester.service->startSocialRecoveryRequest()).encode(), code) << "one nonce per request";

    // The guardian sees who asks before anything leaves.
    const GuardianReleaseRequest asked
        = runTask(g1.service->describeGuardianReleaseRequest(QStringLiteral("prof-o"), code));
    EXPECT_EQ(asked.requesterProfileId, QStringLiteral("prof-new"));
    EXPECT_TRUE(asked.requesterIsOtherProfile);
    runTask(g1.service->releaseGuardianShare(QStringLiteral("prof-o"), code, asked.requesterProfileId));
    EXPECT_TRUE(g1.lastSendStrict);
    // The same share twice counts once.
    runTask(g1.service->releaseGuardianShare(QStringLiteral("prof-o"), code, QStringLiteral("prof-new")));
    postbox.deliverAll();
    EXPECT_EQ(progress().received, 1);
    EXPECT_EQ(progress().threshold, 2);
    EXPECT_FALSE(requester.restartedAs.has_value());

    runTask(g3.service->releaseGuardianShare(QStringLiteral("prof-o"), code, QStringLiteral("prof-new")));
    postbox.deliverAll();
    EXPECT_EQ(requester.restartedAs, QStringLiteral("dev-o"));
    EXPECT_EQ(requester.prefs().getString(QStringLiteral("profile_id")), QStringLiteral("prof-o"));
    requester.profileId = QStringLiteral("prof-o");
    requester.deviceId = QStringLiteral("dev-o");
    EXPECT_EQ(requester.exportedKeys(), owner.exportedKeys());
}

TEST_F(SocialRecoveryTest, AShareLeavesOnlyForTheConfirmedRequester)
{
    runTask(owner.service->setupSocialRecovery(
                {QStringLiteral("prof-g1"), QStringLiteral("prof-g2"), QStringLiteral("prof-g3")}, 2),
        30000);
    postbox.deliverAll();
    const QString code = runTask(requester.service->startSocialRecoveryRequest()).encode();
    for (const QString& confirmed : {QString(), QStringLiteral("  "), QStringLiteral("prof-o")}) {
        try {
            runTask(g1.service->releaseGuardianShare(QStringLiteral("prof-o"), code, confirmed));
            ADD_FAILURE() << "released for confirmed requester '" << confirmed.toStdString() << "'";
        } catch (const BackupStateError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("requester not confirmed"));
        }
    }
    EXPECT_TRUE(postbox.queue.empty());
    EXPECT_EQ(progress().received, 0);
}

TEST_F(SocialRecoveryTest, StaleAndForeignGuardianCommandsAreIgnored)
{
    runTask(owner.service->setupSocialRecovery({QStringLiteral("prof-g1"), QStringLiteral("prof-g2")}, 2), 30000);
    // A share whose owner is not its sender is not kept.
    postbox.queue.emplace_back(
        QStringLiteral("prof-g3"), std::get<1>(postbox.queue.front()), std::get<2>(postbox.queue.front()));
    postbox.deliverAll();
    EXPECT_EQ(runTask(g1.service->heldGuardianShares()).size(), 1u);
    // A newer setup replaces the held share; a revoke of an older version does not delete it.
    runTask(owner.service->setupSocialRecovery({QStringLiteral("prof-g1"), QStringLiteral("prof-g2")}, 2), 30000);
    postbox.deliverAll();
    EXPECT_EQ(runTask(g1.service->heldGuardianShares()).front().version, 2);
    runTask(g1.service->_handleGuardianCommand(QStringLiteral("prof-o"),
        AccountBackupService::_guardianCommand(
            AccountBackupService::kGuardianRevokePrefix, Json::parse(R"({"owner_profile_id":"prof-o","version":1})"))));
    EXPECT_EQ(runTask(g1.service->heldGuardianShares()).size(), 1u);
    // Clearing revokes every guardian's share.
    runTask(owner.service->clearSocialRecovery());
    postbox.deliverAll();
    EXPECT_TRUE(runTask(g1.service->heldGuardianShares()).empty());
    EXPECT_TRUE(runTask(g2.service->heldGuardianShares()).empty());
}

TEST_F(SocialRecoveryTest, GuardianCountAndThresholdAreChecked)
{
    struct Case {
        QStringList guardians;
        int threshold;
        const char* error;
    };
    const Case cases[] = {
        {{QStringLiteral("a"), QStringLiteral(" a "), QStringLiteral(" "), QStringLiteral("prof-o")}, 2,
            "guardians must be in [2, 5]"},
        {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, 4, "threshold must be in [2, 3]"},
    };
    for (const Case& c : cases) {
        try {
            runTask(owner.service->setupSocialRecovery(c.guardians, c.threshold), 30000);
            ADD_FAILURE() << c.error;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(runTask(owner.service->socialRecoveryGuardians()).has_value());
}

} // namespace
} // namespace quorvell::test
