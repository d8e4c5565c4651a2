// Safe backups made from a running account and restored onto an empty
// installation, and the import that waits for the new store.

#include "account_backup_fixture.h"

#include "backup/restore_error_classification.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_events.h"
#include "storage/app_db_requests.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kPassword = QStringLiteral("Backup-Pass1!");

void seedHistory(BackupAccount& a, int events)
{
    runTask(a.db->contacts().contactUpsert(QStringLiteral("Alice"), QStringLiteral("peer-alice"), true));
    runTask(a.db->requests().blockedProfileSet(true, QStringLiteral("peer-mallory")));
    for (int i = 0; i < events; ++i) {
        EventInsert e;
        e.eventId = QStringLiteral("ev-%1").arg(i);
        e.convoId = QStringLiteral("peer-alice");
        e.type = QStringLiteral("msg");
        e.senderDeviceId = QStringLiteral("dev-alice");
        e.ciphertextB64 = QStringLiteral("Y2lwaGVy");
        e.createdAtMs = 1'000 + i;
        e.localState = QStringLiteral("received");
        runTask(a.db->events().insertEvent(e));
    }
}

TEST(AccountBackupRestore, EmptyInstallTakesOverIdentityAndHistory)
{
    BackupAccount source;
    source.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a"));
    seedHistory(source, 3);
    source.prefs().setString(QStringLiteral("my_nickname_v1"), QStringLiteral("Ann"));
    source.prefs().setString(QStringLiteral("app_theme_preset_id_v1"), QStringLiteral("ocean"));
    source.prefs().setString(QStringLiteral("nickname_style_preset_id_v1"), QStringLiteral("unknown_preset"));
    const QString payload = runTask(source.service->createSafeBackupPayload(false, kPassword), 30000);
    ASSERT_TRUE(payload.startsWith(QStringLiteral("quorvell-safe:v1:")));

    BackupAccount target;
    target.freshInstall();
    target.prefs().setString(QStringLiteral("keys_published_v1:old"), QStringLiteral("1"));
    target.prefs().setInt(QStringLiteral("relay_next_seq"), 77);
    const SafeBackupPlainV1 plain
        = runTask(target.service->decryptSafeBackupPayloadForRestore(kPassword, payload), 30000);
    runTask(target.service->restoreFromSafeBackup(plain, true), 30000);

    EXPECT_EQ(target.restartedAs, QStringLiteral("dev-a"));
    EXPECT_EQ(target.restartOwnDevices, QStringList{QStringLiteral("dev-a")});
    EXPECT_FALSE(target.desktopAuthRequired);
    EXPECT_TRUE(target.onboardingCompleted);
    PreferencesStore& prefs = target.prefs();
    EXPECT_EQ(prefs.getString(QStringLiteral("profile_id")), QStringLiteral("prof-a"));
    EXPECT_EQ(prefs.getString(QStringLiteral("device_id")), QStringLiteral("dev-a"));
    EXPECT_EQ(prefs.getInt(QStringLiteral("relay_next_seq")), 1);
    EXPECT_EQ(prefs.getString(QStringLiteral("my_nickname_v1")), QStringLiteral("Ann"));
    EXPECT_EQ(prefs.getString(QStringLiteral("app_theme_preset_id_v1")), QStringLiteral("ocean"));
    // A choice this build does not know is dropped, not written.
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("nickname_style_preset_id_v1")));
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("keys_published_v1:old")));
    // Applied at once on a private connection, so nothing waits for the restart.
    EXPECT_FALSE(prefs.containsKey(QString::fromLatin1(AccountBackupService::kPendingImportKey)));

    // Same keys and secrets in the new keychain.
    target.profileId = QStringLiteral("prof-a");
    target.deviceId = QStringLiteral("dev-a");
    EXPECT_EQ(target.exportedKeys(), source.exportedKeys());
    SecureSecrets secrets = SecureSecrets::create(target.rt.ctx);
    EXPECT_EQ(runTask(secrets.getProfileSecretB64(QStringLiteral("prof-a"))), source.profileSecret);
    EXPECT_EQ(runTask(secrets.requireExistingCryptoKey()).toByteArray(),
        runTask(SecureSecrets::create(source.rt.ctx).requireExistingCryptoKey()).toByteArray());

    // The restarted account's store holds the same history.
    target.openStore();
    EXPECT_EQ(runTask(target.db->events().countEvents()), 3);
    const auto contact = runTask(target.db->contacts().contactGet(QStringLiteral("peer-alice")));
    ASSERT_TRUE(contact.has_value());
    EXPECT_EQ(contact->text(u"display_name"), QStringLiteral("Alice"));
    EXPECT_TRUE(runTask(target.db->requests().blockedProfileIsBlocked(QStringLiteral("peer-mallory"))));
    const auto owner = runTask(target.db->contacts().deviceProfileCached(QStringLiteral("dev-a")));
    EXPECT_EQ(owner, QStringLiteral("prof-a"));
}

TEST(AccountBackupRestore, InvalidPlaintextChangesNothing)
{
    BackupAccount target;
    target.freshInstall();
    target.prefs().setString(QStringLiteral("profile_id"), QStringLiteral("prof-old"));
    SafeBackupPlainV1 plain;
    plain.profileId = QStringLiteral("prof-a");
    plain.profileSecretB64 = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    plain.serverBinding = QStringLiteral("keys=https://k.example:443;relay=https://r.example:443");
    try {
        runTask(target.service->restoreFromSafeBackup(plain));
        FAIL() << "restored a backup without a device";
    } catch (const EncryptedRestoreException& e) {
        EXPECT_EQ(e.kind(), EncryptedRestoreFailureKind::invalidPayload);
    }
    EXPECT_EQ(target.stops, 0);
    EXPECT_EQ(target.prefs().getString(QStringLiteral("profile_id")), QStringLiteral("prof-old"));
    EXPECT_FALSE(target.restartedAs.has_value());
}

TEST(AccountBackupRestore, WrongPasswordIsReportedAsSuch)
{
    BackupAccount source;
    source.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a"));
    const QString payload = runTask(source.service->createSafeBackupPayload(false, kPassword), 30000);
    try {
        runTask(source.service->decryptSafeBackupPayloadForRestore(QStringLiteral("Other-Pass1!"), payload), 30000);
        FAIL() << "opened with the wrong password";
    } catch (const EncryptedRestoreException& e) {
        EXPECT_EQ(e.kind(), EncryptedRestoreFailureKind::wrongPassword);
    }
}

TEST(AccountBackupCollect, RefusesWithoutKeysOrWhileBlocked)
{
    BackupAccount a;
    a.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a"));
    a.blockedReason = QString();
    EXPECT_THROW(
        {
            try {
                runTask(a.service->createSafeBackupPayload(false, kPassword));
            } catch (const BackupStateError& e) {
                EXPECT_EQ(e.message(), QStringLiteral("Transport blocked by policy"));
                throw;
            }
        },
        BackupStateError);
    a.blockedReason.reset();
    a.deviceId = QStringLiteral("dev-without-keys");
    runTask(DeviceKeys::create(a.rt.ctx).deleteMaterial(QStringLiteral("dev-without-keys"), a.profileId));
    try {
        runTask(a.service->createSafeBackupPayload(false, kPassword));
        FAIL() << "made a backup without device keys";
    } catch (const BackupStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("missing device key material"));
    }
}

TEST(AccountBackupCollect, FilesStayInsideTheDocumentsFolderAndFaceFilesAreCapped)
{
    BackupAccount a;
    a.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a"));
    const QString docs = a.rt.docsDir();
    QDir().mkpath(docs + QStringLiteral("/profile_media"));
    auto write = [](const QString& path, qsizetype bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'x'));
    };
    QTemporaryDir elsewhere;
    write(elsewhere.path() + QStringLiteral("/outside.jpg"), 10);
    write(docs + QStringLiteral("/profile_media/cover.mp4"), 5 * 1024 * 1024);
    write(docs + QStringLiteral("/profile_media/cover.jpg"), 300 * 1024); // read on the worker
    write(docs + QStringLiteral("/profile_media/gallery.jpg"), 10);
    a.prefs().setStringList(QStringLiteral("profile_gallery_paths_v1"),
        {elsewhere.path() + QStringLiteral("/outside.jpg"), docs + QStringLiteral("/../escape.jpg"),
            docs + QStringLiteral("/profile_media/gallery.jpg")});
    a.prefs().setString(
        QStringLiteral("quorvell_my_cover_video_path"), docs + QStringLiteral("/profile_media/cover.mp4"));
    a.prefs().setString(
        QStringLiteral("quorvell_my_cover_image_path"), docs + QStringLiteral("/profile_media/cover.jpg"));

    auto keysOf = [](const SafeBackupPlainV1& plain) {
        QStringList keys;
        for (const auto& [path, content] : plain.filesB64.value_or(std::vector<std::pair<QString, QString>>())) {
            keys.append(path);
        }
        keys.sort();
        return keys;
    };
    const SafeBackupPlainV1 bare = runTask(a.service->_collectSafeBackupPlain(false), 30000);
    EXPECT_EQ(keysOf(bare), QStringList{QStringLiteral("profile_media/cover.jpg")});
    EXPECT_EQ(a.rt.countLog(QStringLiteral("cosmetic_file_too_big")), 1);
    EXPECT_FALSE(bare.cosmetics->contains("cover_image_basename"));
    EXPECT_EQ(bare.dbSnapshot->size(), AccountBackupService::snapshotTables().size());

    const SafeBackupPlainV1 media = runTask(a.service->_collectSafeBackupPlain(true), 30000);
    EXPECT_EQ(keysOf(media),
        (QStringList{QStringLiteral("profile_media/cover.jpg"), QStringLiteral("profile_media/cover.mp4"),
            QStringLiteral("profile_media/gallery.jpg")}));
    EXPECT_EQ((*media.cosmetics)["cover_video_basename"], "cover.mp4");
}

TEST(AccountBackupCollect, WrittenTextIsTheRecordsExactBytes)
{
    BackupAccount a;
    a.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a"));
    seedHistory(a, 30);
    runTask(a.db->contacts().contactUpsert(QStringLiteral("Zoë \"Z\" 🦊"), QStringLiteral("peer-zoe"), true));
    const QString docs = a.rt.docsDir();
    QDir().mkpath(docs + QStringLiteral("/attachments/nested"));
    auto write = [](const QString& path, qsizetype bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray data(bytes, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes; ++i) {
            data[i] = static_cast<char>(i * 7);
        }
        f.write(data);
    };
    write(docs + QStringLiteral("/my_avatar.png"), 1000);
    write(docs + QStringLiteral("/attachments/blob-1"), 300 * 1024 + 1); // read on the worker
    write(docs + QStringLiteral("/attachments/nested/ü.bin"), 2);
    write(docs + QStringLiteral("/attachments/empty"), 0);
    a.prefs().setString(QStringLiteral("quorvell_my_frame_id"), QStringLiteral("gold"));
    a.prefs().setBool(QStringLiteral("dark_mode_v1"), true);

    for (const bool media : {false, true}) {
        SCOPED_TRACE(media);
        const QByteArray whole = dumpJsonBytes(runTask(a.service->_collectSafeBackupPlain(media), 30000).toJson());
        EXPECT_EQ(runTask(a.service->_collectSafeBackupText(media), 30000), whole);
        EXPECT_EQ(whole.contains("blob-1"), media);
    }
}

// ---- Pending import ----

class PendingImportTest : public ::testing::Test {
protected:
    PendingImportTest() { account.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a")); }
    void storePending(const std::string& text)
    {
        account.prefs().setString(
            QString::fromLatin1(AccountBackupService::kPendingImportKey), QString::fromStdString(text));
    }
    std::optional<int64_t> attempts()
    {
        return account.prefs().getInt(QString::fromLatin1(AccountBackupService::kPendingImportAttemptsKey));
    }
    bool pendingStored()
    {
        return account.prefs().containsKey(QString::fromLatin1(AccountBackupService::kPendingImportKey));
    }
    BackupAccount account;
};

TEST_F(PendingImportTest, AppliedOnceToTheNewStoreAndCounted)
{
    storePending(R"({"contacts":[{"profile_id":"peer-b","display_name":"  ","display_name_is_custom":true},)"
                 R"({"profile_id":"peer-c","display_name":"Cy"}],"blocked_profiles":["peer-x"," ",7],)"
                 R"("db_snapshot":{"events":[{"event_id":"e1","convo_id":"peer-b","type":"msg",)"
                 R"("sender_device_id":"d","ciphertext_b64":"eA==","created_at_ms":5,"local_state":"received"}]}})");
    runTask(account.service->_importPendingSafeBackupIfAny());
    EXPECT_FALSE(pendingStored());
    EXPECT_FALSE(attempts().has_value());
    EXPECT_EQ(runTask(account.db->events().countEvents()), 1);
    const auto blank = runTask(account.db->contacts().contactGet(QStringLiteral("peer-b")));
    ASSERT_TRUE(blank.has_value());
    EXPECT_TRUE(blank->isNull(u"display_name"));
    EXPECT_EQ(blank->integer(u"display_name_is_custom"), 0);
    const auto named = runTask(account.db->contacts().contactGet(QStringLiteral("peer-c")));
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->integer(u"display_name_is_custom"), 1);
    EXPECT_TRUE(runTask(account.db->requests().blockedProfileIsBlocked(QStringLiteral("peer-x"))));
    // A second start finds nothing left to apply.
    runTask(account.service->_importPendingSafeBackupIfAny());
    EXPECT_EQ(runTask(account.db->events().countEvents()), 1);
}

TEST_F(PendingImportTest, ThirdFailedStartGivesUpWithTheRestoreAgainText)
{
    storePending(R"({"db_snapshot":{" ":[]}})");
    runTask(account.service->_importPendingSafeBackupIfAny());
    EXPECT_EQ(attempts(), 1);
    runTask(account.service->_importPendingSafeBackupIfAny());
    EXPECT_EQ(attempts(), 2);
    EXPECT_TRUE(pendingStored());
    runTask(account.service->_importPendingSafeBackupIfAny());
    EXPECT_FALSE(pendingStored());
    EXPECT_FALSE(attempts().has_value());
    EXPECT_TRUE(account.service->safeBackupLastAutoError().startsWith(
        QStringLiteral("История из резервной копии не восстановилась")));
    EXPECT_EQ(account.rt.countLog(QStringLiteral("pending_import_failed")), 3);
}

TEST_F(PendingImportTest, TextThatIsNotJsonIsDroppedWithoutAnAttempt)
{
    storePending("{not json");
    runTask(account.service->_importPendingSafeBackupIfAny());
    EXPECT_FALSE(pendingStored());
    EXPECT_FALSE(attempts().has_value());
}

TEST(AccountBackupFiles, DecodedPathsStayInsideTheirFolder)
{
    const Json files = Json::parse(R"({"../escape.txt":"eA==","/abs.txt":"eA==","c:x.txt":"eA==",".":"eA==",)"
                                   R"("profile_avatars\\a.png":"eA==","ok.txt":"eA==","num.txt":5})");
    const auto decoded = AccountBackupService::_decodeSafeBackupFiles(files);
    QStringList keys;
    for (const auto& [path, content] : decoded) {
        keys.append(path);
    }
    EXPECT_EQ(keys, (QStringList{QStringLiteral("profile_avatars/a.png"), QStringLiteral("ok.txt")}));
}

} // namespace
} // namespace quorvell::test
