#include "security/device_keys.h"

#include "core/base64.h"
#include "security/security_errors.h"
#include "security_test_support.h"

namespace quorvell::test {
namespace {

using Op = InMemoryKeychainBackend::Op;

std::string seedText(char fill, int n = 32)
{
    return b64EncodeStd(QByteArray(n, fill));
}

Json baseMaterial()
{
    Json j = Json::object();
    j["identity_seed_b64"] = seedText('i');
    j["signed_prekey_seed_b64"] = seedText('s');
    j["next_otk_id"] = 1;
    j["otk_seed_by_id"] = Json::object();
    return j;
}

QString text(const Json& j)
{
    return QString::fromStdString(dumpJson(j));
}

class DeviceKeysTest : public RuntimeTest {
protected:
    DeviceKeys keys = DeviceKeys::create(ctx);
    const QString dev = QStringLiteral("dev1");
    const QString prof = QStringLiteral("prof1");
    const QString item = QStringLiteral("quorvell/device_keys_v1/prof1/dev1");

    void store(const Json& j) { keychain->setItem(item, text(j)); }
    Json stored() const { return *parseJsonObject(keychain->value(item)->toUtf8()); }
};

// ---- parsing and serialising ----

TEST(DeviceKeyMaterial, DefaultSignedPrekeyIdIsNotWrittenAndReadsAsOne)
{
    auto m = DeviceKeyMaterialV1::fromJson(baseMaterial());
    EXPECT_EQ(m.signedPrekeyId, 1);
    EXPECT_EQ(text(m.toJson()), text(baseMaterial()));
    m.signedPrekeyId = 4;
    m.signedPrekeyCreatedMs = 99;
    const Json out = m.toJson();
    EXPECT_EQ(out["signed_prekey_id"], 4);
    EXPECT_EQ(out["signed_prekey_created_ms"], 99);
    EXPECT_FALSE(out.contains("previous_spks"));
}

TEST(DeviceKeyMaterial, PreviousSpksDropsCurrentIdZeroIdAndShortSeeds)
{
    Json j = baseMaterial();
    j["signed_prekey_id"] = 3;
    j["previous_spks"] = Json::array({
        Json{{"id", 3}, {"seed_b64", seedText('a')}},
        Json{{"id", 0}, {"seed_b64", seedText('b')}},
        Json{{"id", 2}, {"seed_b64", seedText('c', 31)}},
        Json{{"id", 1}, {"seed_b64", seedText('d')}, {"created_ms", 5.7}},
    });
    const auto m = DeviceKeyMaterialV1::fromJson(j);
    ASSERT_EQ(m.previousSpks.size(), 1u);
    EXPECT_EQ(m.previousSpks[0].id, 1);
    EXPECT_EQ(m.previousSpks[0].createdMs, 5);
    EXPECT_EQ(m.previousSpks[0].retiredMs, 0);
    EXPECT_EQ(text(m.previousSpks[0].toJson()),
        text(Json{{"id", 1}, {"seed_b64", seedText('d')}, {"created_ms", 5}, {"retired_ms", 0}}));
}

TEST(DeviceKeyMaterial, ValidationFailuresTable)
{
    struct Case {
        const char* name;
        QString input;
        const char* message;
    };
    Json emptyName = baseMaterial();
    emptyName["otk_seed_by_id"] = Json{{" ", seedText('o')}};
    Json shortSeed = baseMaterial();
    shortSeed["otk_seed_by_id"] = Json{{"1", seedText('o', 31)}};
    Json notObject = baseMaterial();
    notObject["otk_seed_by_id"] = Json::array();
    Json noIdentity = baseMaterial();
    noIdentity.erase("identity_seed_b64");
    Json emptySpk = baseMaterial();
    emptySpk["signed_prekey_seed_b64"] = "";
    Json badSpk = baseMaterial();
    badSpk["signed_prekey_seed_b64"] = seedText('x', 33);
    const Case cases[] = {
        {"blank", QStringLiteral("  \n"), "device keys missing material json"},
        {"not json", QStringLiteral("{oops"), "device keys invalid material json"},
        {"array", QStringLiteral("[]"), "device keys material must be an object"},
        {"empty otk name", text(emptyName), "device keys invalid otk_seed_by_id"},
        {"short otk seed", text(shortSeed), "device keys invalid otk_seed_by_id"},
        {"otk not object", text(notObject), "device keys invalid otk_seed_by_id"},
        {"no identity", text(noIdentity), "device keys missing identity_seed_b64"},
        {"empty spk", text(emptySpk), "device keys missing signed_prekey_seed_b64"},
        {"bad spk", text(badSpk), "device keys invalid signed_prekey_seed_b64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DeviceKeys::validateMaterialJson(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const SecurityStateError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        }
    }
    Json wrongType = baseMaterial();
    wrongType["identity_seed_b64"] = 5;
    EXPECT_THROW(DeviceKeys::validateMaterialJson(text(wrongType)), SecurityTypeError);
    EXPECT_EQ(DeviceKeys::validateMaterialJson(QStringLiteral(" ") + text(baseMaterial()) + QStringLiteral("\n")),
        text(baseMaterial()));
}

TEST(DeviceKeyMaterial, LenientCollections)
{
    Json j = baseMaterial();
    j["next_otk_id"] = 7.9;
    j["otk_seed_by_id"] = Json{{" 3 ", seedText('o')}};
    j["otk_alloc_marks"] = Json::array({Json::array({1, 10}), Json::array({2, 20, 30}), "x", Json::array({4, 40})});
    j["otk_used_ms_by_id"] = Json{{"3", 50}, {"4", "no"}};
    j["signed_prekey_id"] = -2;
    j["signed_prekey_created_ms"] = 0;
    const auto m = DeviceKeyMaterialV1::fromJson(j);
    EXPECT_EQ(m.nextOtkId, 7);
    ASSERT_EQ(m.otkSeedById.size(), 1u);
    EXPECT_EQ(m.otkSeedById[0].first, QStringLiteral("3"));
    EXPECT_EQ(m.otkAllocMarks, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {4, 40}}));
    EXPECT_EQ(m.otkUsedMsById.size(), 1u);
    EXPECT_EQ(m.signedPrekeyId, 1);
    EXPECT_FALSE(m.signedPrekeyCreatedMs);
    Json typeFailure = baseMaterial();
    typeFailure["next_otk_id"] = "7";
    EXPECT_THROW(DeviceKeyMaterialV1::fromJson(typeFailure), SecurityTypeError);
}

TEST(DeviceKeyMaterial, AllocationMarksAreCappedAt512)
{
    auto m = DeviceKeyMaterialV1::createNew();
    for (int i = 1; i <= 513; ++i) {
        m.noteOtkAllocation(i * 10, i);
    }
    ASSERT_EQ(m.otkAllocMarks.size(), 512u);
    EXPECT_EQ(m.otkAllocMarks.front().first, 2);
    EXPECT_EQ(m.otkAllocMarks.back().first, 513);
}

// ---- allocation and loaders ----

TEST_F(DeviceKeysTest, AllocateZeroOnAbsentMaterialStoresNewMaterial)
{
    const auto bundle = drive(keys.createOrLoadAndAllocateOtk(0, dev, prof));
    EXPECT_TRUE(bundle.oneTimePrekeys.empty());
    const Json m = stored();
    EXPECT_EQ(m["next_otk_id"], 1);
    EXPECT_TRUE(m["otk_seed_by_id"].empty());
    EXPECT_FALSE(m.contains("otk_alloc_marks"));
    EXPECT_EQ(bundle.materialBytes, keychain->value(item)->toUtf8().size());
    EXPECT_EQ(bundle.otkSeedCount, 0);

    // The bundle is what the stored seeds give, and its signature verifies.
    const auto identity = drive(keys.loadIdentityKeyPair(dev, prof));
    const auto spk = drive(keys.loadSignedPrekeyKeyPair(dev, prof));
    EXPECT_EQ(bundle.identityKeyPubB64, QString::fromLatin1(b64Encode(identity.publicKey)));
    EXPECT_EQ(bundle.signedPrekeyPubB64, QString::fromLatin1(b64Encode(spk.publicKey)));
    EXPECT_TRUE(crypto::ed25519Verify(identity.publicKey, spk.publicKey, *b64Decode(bundle.signedPrekeySigB64)));
    EXPECT_EQ(keychain->countCalls(Op::write), 1);
}

TEST_F(DeviceKeysTest, AllocateContinuesFromNextIdAndMarksTheBatch)
{
    Json j = baseMaterial();
    j["next_otk_id"] = 7;
    store(j);
    advanceMs(5000); // the mark takes the runtime's (virtual) time
    const auto bundle = drive(keys.createOrLoadAndAllocateOtk(3, dev, prof));
    ASSERT_EQ(bundle.oneTimePrekeys.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bundle.oneTimePrekeys[i]["prekey_id"], 7 + i);
        const auto pair = drive(keys.loadOneTimePrekeyKeyPair(dev, 7 + i, prof));
        ASSERT_TRUE(pair);
        EXPECT_EQ(bundle.oneTimePrekeys[i]["prekey_pub_b64"].get<std::string>(), b64EncodeStd(pair->publicKey));
    }
    const Json m = stored();
    EXPECT_EQ(m["next_otk_id"], 10);
    EXPECT_EQ(m["otk_alloc_marks"], Json::array({Json::array({7, kStartMs + 5000})}));
    EXPECT_EQ(bundle.otkSeedCount, 3);
    EXPECT_FALSE(drive(keys.loadOneTimePrekeyKeyPair(dev, 10, prof)));
}

TEST_F(DeviceKeysTest, NegativeAllocationIsRefusedBeforeAnyKeychainAccess)
{
    try {
        drive(keys.createOrLoadAndAllocateOtk(-1, dev, prof));
        FAIL();
    } catch (const SecurityArgumentError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("allocateOneTimePrekeys"));
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("must be >= 0")));
    }
    EXPECT_TRUE(keychain->calls().empty());
}

TEST_F(DeviceKeysTest, DamagedItemIsNeverOverwrittenByLockedOperations)
{
    keychain->setItem(item, QStringLiteral("{not json"));
    EXPECT_THROW(drive(keys.createOrLoadAndAllocateOtk(2, dev, prof)), SecurityStateError);
    EXPECT_THROW(drive(keys.loadIdentityKeyPair(dev, prof)), SecurityStateError);
    EXPECT_THROW(drive(keys.maintainSignedPrekey(dev, kStartMs, prof, 1)), SecurityStateError);
    EXPECT_FALSE(drive(keys.loadIdentityKeyPairIfPresent(dev, prof)));
    EXPECT_EQ(keychain->value(item), QStringLiteral("{not json"));
}

TEST_F(DeviceKeysTest, ConcurrentFirstUsesStoreOneMaterial)
{
    keychain->setLatency(scheduler.get(), 30);
    auto race = [](DeviceKeys k, QString d, QString p) -> QCoro::Task<std::pair<QByteArray, QByteArray>> {
        auto a = k.loadIdentityKeyPair(d, p);
        auto b = k.createOrLoadAndAllocateOtk(2, d, p);
        auto c = k.loadIdentityKeyPair(d, p);
        const auto ka = co_await std::move(a);
        co_await std::move(b);
        const auto kc = co_await std::move(c);
        co_return std::make_pair(ka.publicKey, kc.publicKey);
    };
    const auto [a, c] = drive(race(keys, dev, prof));
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, drive(keys.loadIdentityKeyPair(dev, prof)).publicKey);
    EXPECT_EQ(stored()["otk_seed_by_id"].size(), 2u);
}

TEST_F(DeviceKeysTest, IdentityIfPresentNeverCreates)
{
    EXPECT_FALSE(drive(keys.loadIdentityKeyPairIfPresent(dev, prof)));
    keychain->clearCalls();
    EXPECT_FALSE(drive(keys.loadIdentityKeyPairIfPresent(QStringLiteral(" "), prof)));
    EXPECT_TRUE(keychain->calls().empty());
    keychain->failNext(Op::read, {}, platformFailure("keystore_locked"));
    store(baseMaterial());
    EXPECT_FALSE(drive(keys.loadIdentityKeyPairIfPresent(dev, prof)));
    EXPECT_TRUE(drive(keys.loadIdentityKeyPairIfPresent(dev, prof)));
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
}

// ---- rotation and candidates ----

TEST_F(DeviceKeysTest, RotationIsDueAtThePeriod)
{
    const int64_t period = 1000;
    const int64_t now = kStartMs;
    Json j = baseMaterial();
    j["signed_prekey_created_ms"] = now - period + 1;
    store(j);
    EXPECT_FALSE(drive(keys.maintainSignedPrekey(dev, now, prof, period)));
    EXPECT_EQ(keychain->countCalls(Op::write), 0);

    j["signed_prekey_id"] = 3;
    j["signed_prekey_created_ms"] = now - period;
    j["previous_spks"] = Json::array({Json{{"id", 4}, {"seed_b64", seedText('a')}, {"retired_ms", now}},
        Json{{"id", 2}, {"seed_b64", seedText('b')}, {"retired_ms", now}}});
    store(j);
    EXPECT_TRUE(drive(keys.maintainSignedPrekey(dev, now, prof, period)));
    const Json m = stored();
    EXPECT_EQ(m["signed_prekey_id"], 5);
    EXPECT_EQ(m["signed_prekey_created_ms"], now);
    EXPECT_NE(m["signed_prekey_seed_b64"], seedText('s'));
    ASSERT_EQ(m["previous_spks"].size(), 3u);
    EXPECT_EQ(text(m["previous_spks"][0]),
        text(Json{{"id", 3}, {"seed_b64", seedText('s')}, {"created_ms", now - period}, {"retired_ms", now}}));
}

TEST_F(DeviceKeysTest, NewMaterialRotatesAtOnceAndAbsentMaterialNever)
{
    EXPECT_FALSE(drive(keys.maintainSignedPrekey(dev, kStartMs, prof, 1000)));
    EXPECT_FALSE(keychain->value(item));
    drive(keys.createOrLoadAndAllocateOtk(0, dev, prof));
    EXPECT_TRUE(drive(keys.maintainSignedPrekey(dev, kStartMs, prof, 1000)));
    EXPECT_EQ(stored()["signed_prekey_id"], 2);
    EXPECT_EQ(stored()["previous_spks"][0]["created_ms"], 0);
}

TEST_F(DeviceKeysTest, RetiredKeysAreFilteredByCountAndAge)
{
    const int64_t now = kStartMs;
    const int64_t day = 86'400'000;
    Json j = baseMaterial();
    j["signed_prekey_id"] = 10;
    Json prev = Json::array();
    for (int i = 0; i < 6; ++i) {
        prev.push_back(
            Json{{"id", 9 - i}, {"seed_b64", seedText(static_cast<char>('a' + i))}, {"retired_ms", now - day}});
    }
    j["previous_spks"] = prev;
    store(j);
    EXPECT_TRUE(drive(keys.maintainSignedPrekey(dev, now, prof, day)));
    Json m = stored();
    ASSERT_EQ(m["previous_spks"].size(), 5u);
    EXPECT_EQ(m["previous_spks"][0]["id"], 10);
    EXPECT_EQ(m["previous_spks"][4]["id"], 6);

    // A single old retired key stays while it is the first entry; older
    // later ones go, and the filter alone is stored.
    j = baseMaterial();
    j["signed_prekey_created_ms"] = now;
    j["signed_prekey_id"] = 5;
    j["previous_spks"] = Json::array({Json{{"id", 4}, {"seed_b64", seedText('a')}, {"retired_ms", now - 40 * day}},
        Json{{"id", 3}, {"seed_b64", seedText('b')}, {"retired_ms", now - 31 * day}}});
    store(j);
    keychain->clearCalls();
    EXPECT_FALSE(drive(keys.maintainSignedPrekey(dev, now, prof, day)));
    m = stored();
    ASSERT_EQ(m["previous_spks"].size(), 1u);
    EXPECT_EQ(m["previous_spks"][0]["id"], 4);
    EXPECT_EQ(keychain->countCalls(Op::write), 1);
}

TEST_F(DeviceKeysTest, SignedPrekeyCandidates)
{
    Json j = baseMaterial();
    j["signed_prekey_id"] = 10;
    Json prev = Json::array();
    for (int i = 0; i < 5; ++i) {
        prev.push_back(Json{{"id", 9 - i}, {"seed_b64", seedText(static_cast<char>('a' + i))}, {"retired_ms", 1}});
    }
    prev.push_back(Json{{"id", 2}, {"seed_b64", seedText('z')}, {"retired_ms", 1}});
    j["previous_spks"] = prev;
    store(j);
    auto ids = [&](int64_t requested) {
        std::vector<int64_t> out;
        for (const auto& c : drive(keys.loadSignedPrekeyCandidates(dev, prof, requested))) {
            out.push_back(c.id);
        }
        return out;
    };
    EXPECT_EQ(ids(1), (std::vector<int64_t>{10, 9, 8, 7, 6, 5}));
    EXPECT_EQ(ids(7), (std::vector<int64_t>{7}));
    EXPECT_EQ(ids(2), (std::vector<int64_t>{2}));
    EXPECT_EQ(ids(42), (std::vector<int64_t>{10, 9, 8, 7, 6, 5}));
    const auto only = drive(keys.loadSignedPrekeyCandidates(dev, prof, 7));
    EXPECT_EQ(only[0].keyPair.publicKey,
        crypto::x25519PublicFromPrivate(
            SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>(QByteArray(32, 'c').constData()))));
}

// ---- one-time prekeys on use ----

TEST_F(DeviceKeysTest, MarkingKeepsTheFirstUseAndIgnoresUnknownIds)
{
    Json j = baseMaterial();
    j["otk_seed_by_id"] = Json{{"5", seedText('o')}};
    store(j);
    drive(keys.markOneTimePrekeyUsed(dev, 100, 5, prof));
    drive(keys.markOneTimePrekeyUsed(dev, 200, 5, prof));
    EXPECT_EQ(stored()["otk_used_ms_by_id"], (Json{{"5", 100}}));
    keychain->clearCalls();
    drive(keys.markOneTimePrekeyUsed(dev, 300, 6, prof));
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
    // Using a key never deletes its seed.
    EXPECT_TRUE(drive(keys.loadOneTimePrekeyKeyPair(dev, 5, prof)));
}

TEST_F(DeviceKeysTest, PruningTable)
{
    const int64_t now = kStartMs;
    const int64_t hour = 3'600'000;
    const int64_t day = 24 * hour;
    auto material = [&] {
        Json j = baseMaterial();
        j["next_otk_id"] = 10;
        j["otk_seed_by_id"]
            = Json{{"1", seedText('a')}, {"2", seedText('b')}, {"5", seedText('c')}, {"8", seedText('d')}};
        j["otk_alloc_marks"] = Json::array({Json::array({1, now - 61 * day}), Json::array({5, now - 10 * day})});
        j["otk_used_ms_by_id"] = Json{{"2", now - 49 * hour}, {"5", now - 47 * hour}};
        return j;
    };
    struct Case {
        const char* name;
        std::optional<int64_t> lowest;
        std::optional<int64_t> remaining;
        int removed;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        // Only used seeds older than 48 hours go without a cutoff.
        {"no count", std::nullopt, std::nullopt, 1, {"1", "5", "8"}},
        // Count 0: every id is below the cutoff; only the 61-day batch is old.
        {"count zero", std::nullopt, 0, 2, {"5", "8"}},
        // Lowest remaining 5: id 1 is below it and its batch is old.
        {"lowest five", 5, 3, 2, {"5", "8"}},
        // A count without a lowest id gives no cutoff.
        {"count without lowest", std::nullopt, 3, 1, {"1", "5", "8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(material());
        EXPECT_EQ(drive(keys.pruneOneTimePrekeySeeds(dev, c.lowest, now, c.remaining, prof)), c.removed);
        const Json m = stored();
        std::vector<std::string> kept;
        for (auto it = m["otk_seed_by_id"].begin(); it != m["otk_seed_by_id"].end(); ++it) {
            kept.push_back(it.key());
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_FALSE(m["otk_used_ms_by_id"].contains("2"));
    }
    // Marks are trimmed so that the mark covering the smallest remaining id comes first.
    store(material());
    drive(keys.pruneOneTimePrekeySeeds(dev, 5, now, 3, prof));
    EXPECT_EQ(stored()["otk_alloc_marks"], Json::array({Json::array({5, now - 10 * day})}));

    // Nothing to remove: nothing written. Absent material: 0.
    Json fresh = baseMaterial();
    fresh["otk_seed_by_id"] = Json{{"1", seedText('a')}};
    store(fresh);
    keychain->clearCalls();
    EXPECT_EQ(drive(keys.pruneOneTimePrekeySeeds(dev, std::nullopt, now, 0, prof)), 0);
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
    EXPECT_EQ(drive(keys.pruneOneTimePrekeySeeds(QStringLiteral("other"), std::nullopt, now, 0, prof)), 0);
}

// ---- export, import, delete ----

TEST_F(DeviceKeysTest, ExportImportDelete)
{
    EXPECT_FALSE(drive(keys.exportMaterialJson(dev, prof)));
    drive(keys.createOrLoadAndAllocateOtk(2, dev, prof));
    const auto exported = drive(keys.exportMaterialJson(dev, prof));
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, *keychain->value(item));

    drive(keys.importMaterialJson(QStringLiteral("dev2"), prof, QStringLiteral("\n") + *exported));
    EXPECT_EQ(drive(keys.loadIdentityKeyPair(QStringLiteral("dev2"), prof)).publicKey,
        drive(keys.loadIdentityKeyPair(dev, prof)).publicKey);

    EXPECT_THROW(drive(keys.importMaterialJson(dev, prof, QStringLiteral("[]"))), SecurityStateError);
    EXPECT_EQ(drive(keys.exportMaterialJson(dev, prof)), exported);

    drive(keys.deleteMaterial(dev, prof));
    EXPECT_FALSE(keychain->value(item));
}

TEST_F(DeviceKeysTest, MaterialFollowsTheProfileSpace)
{
    drive(keys.createOrLoadAndAllocateOtk(0, dev, prof));
    SerializedSecureStorage::setKeyScopePrefix(ctx, QStringLiteral("space/alt/"));
    EXPECT_FALSE(drive(keys.exportMaterialJson(dev, prof)));
    drive(keys.createOrLoadAndAllocateOtk(0, dev, prof));
    EXPECT_TRUE(keychain->value(QStringLiteral("space/alt/") + item));
    EXPECT_NE(keychain->value(QStringLiteral("space/alt/") + item), keychain->value(item));
}

} // namespace
} // namespace quorvell::test
