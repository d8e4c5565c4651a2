#include "app_db_history_fixture.h"

#include "storage/db_errors.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbContacts, DeviceKeyChangeClearsTrustAndEndsSessions)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->contacts();
    EXPECT_EQ(
        runTask(c.contactDeviceUpsert({"bob", "d1", "ik1", "spk1", "sig"})), (ContactDeviceUpsertResult{false, true}));
    runTask(c.contactDeviceMarkVerified("d1", "bob"));
    runTask(c.contactDeviceMarkApproved("d1", "bob"));
    EXPECT_TRUE(runTask(c.contactWasEverVerified("bob")));
    // A new signed prekey alone keeps the trust.
    EXPECT_EQ(runTask(c.contactDeviceUpsert({"bob", "d1", "ik1", "spk2", "sig"})), (ContactDeviceUpsertResult{}));
    EXPECT_EQ(count(env,
                  "SELECT count(*) FROM contact_devices WHERE verified_at_ms IS NOT NULL AND approved_at_ms IS "
                  "NOT NULL AND signed_prekey_pub_b64 = 'spk2'"),
        1);

    runTask(db->sessions().sessionUpsert("d1", "cm9vdA==", "cw==", "cg==", 1, 1));
    try {
        runTask(c.contactDeviceUpsert({"bob", "d1", "ik2", "spk2", "sig"}));
        FAIL() << "no error";
    } catch (const StoreStateError& e) {
        EXPECT_EQ(e.message(), "peer identity key changed for profile=bob device=d1");
        EXPECT_STREQ(e.what(), "Bad state: peer identity key changed for profile=bob device=d1");
    }
    EXPECT_EQ(count(env,
                  "SELECT count(*) FROM contact_devices WHERE identity_key_pub_b64 = 'ik1' AND verified_at_ms "
                  "IS NULL AND approved_at_ms IS NULL"),
        1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM sessions"), 0);
    runTask(c.contactDeviceMarkVerified("d1", "bob"));
    EXPECT_EQ(runTask(c.contactDeviceUpsert({"bob", "d1", "ik2", "spk2", "sig"}, true)),
        (ContactDeviceUpsertResult{true, false}));
    EXPECT_EQ(runTask(c.contactDeviceIdentityKey("d1")), "ik2");
    EXPECT_EQ(count(env, "SELECT count(*) FROM contact_devices WHERE verified_at_ms IS NULL"), 1);
}

TEST(AppDbContacts, ContactsMetadataAndDeviceLookups)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->contacts();
    runTask(c.contactUpsert(QString("Ann"), "ann", true));
    runTask(c.contactSetAvatarPath(QString("/a.png"), "ann"));
    runTask(c.contactUpsert(QString("Annie"), "ann")); // flag, avatar and creation stay
    auto ann = runTask(c.contactGet("ann"));
    EXPECT_EQ(ann->integer(u"display_name_is_custom"), 1);
    EXPECT_EQ(ann->text(u"avatar_path"), "/a.png");
    EXPECT_EQ(ann->text(u"display_name"), "Annie");

    runTask(c.profileMetaUpdateLastSeen("ann", 500));
    runTask(c.profileMetaUpdateLastSeen("ann", 400));
    runTask(c.profileMetaUpsert({"ann", QString("nick")}));
    EXPECT_EQ(runTask(c.profileMetaGetLastSeen("ann")), 500);
    QStringList many;
    for (int i = 0; i < 1201; ++i) {
        many << QStringLiteral("x%1").arg(i);
    }
    many << "ann";
    EXPECT_EQ(runTask(c.profileMetaGetForProfiles(many)).value("ann").text(u"nickname"), "nick");
    EXPECT_EQ(runTask(c.profileMetaGetLastSeenForProfiles(many)).value("ann"), 500);
    EXPECT_EQ(runTask(c.contactsGetForProfiles(many)).size(), 1);

    runTask(c.contactDeviceUpsert({"ann", "d1", "k", "s", "g"}));
    runTask(c.contactDeviceUpsert({"ann", "d2", "k", "s", "g"}));
    runTask(c.contactDeviceUpsert({"other", "d1", " k ", "s", "g"}));
    EXPECT_EQ(runTask(c.contactDeviceIdentityKeys(" d1 ")), QStringList({"k"}));
    runTask(c.contactDevicesDeleteMissing({" d2 "}, "ann"));
    EXPECT_EQ(column(runTask(c.contactDevicesList("ann")), "device_id"), QStringList({"d2"}));
    EXPECT_EQ(runTask(c.contactProfilesForDeviceIds({" d2 ", "", "d2"})).value("d2"), "ann");
    EXPECT_EQ(runTask(c.contactProfileForDeviceId(" d2 ")), "ann");

    EXPECT_TRUE(runTask(c.contactAccountIdentityPinIfAbsent(" key ", "ann")));
    EXPECT_FALSE(runTask(c.contactAccountIdentityPinIfAbsent("other", "ann")));
    EXPECT_EQ(runTask(c.contactAccountIdentityPinned("ann")), "key");
    EXPECT_FALSE(runTask(c.contactWasEverVerified("ann")));

    runTask(c.deviceProfileUpsert("d9", "ann"));
    runTask(c.deviceProfileUpsert(" d9 ", "ann"));
    EXPECT_EQ(runTask(c.deviceIdsForProfile(" ann ")), QStringList({"d9"}));
    EXPECT_EQ(runTask(c.deviceProfileCached("d9")), "ann");

    runTask(c.contactDelete("ann"));
    EXPECT_FALSE(runTask(c.contactGet("ann")));
    EXPECT_EQ(count(env, "SELECT count(*) FROM contact_devices WHERE contact_profile_id = 'ann'"), 0);
    EXPECT_EQ(count(env, "SELECT count(*) FROM contact_devices"), 1);
}
