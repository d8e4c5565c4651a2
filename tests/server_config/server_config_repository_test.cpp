#include "server_config/server_config_repository.h"

#include "config_test_signer.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "json_text.h"
#include "security/keychain_backend.h"
#include "server_config/secure_storage_issued_at_store.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <coroutine>

namespace quorvell {
namespace {

using test::ConfigSigner;

using test::j;

class FakeSource : public ServerConfigSource {
public:
    QCoro::Task<Json> getConfig() override
    {
        ++calls;
        if (failure) {
            throw std::runtime_error(*failure);
        }
        Json copy = document; // GCC 12 moves a member named in co_return
        co_return copy;
    }
    Json document = Json::object();
    std::optional<std::string> failure;
    int calls = 0;
};

class MemoryMaxStore : public ConfigIssuedAtStore {
public:
    QCoro::Task<std::optional<QString>> read() override
    {
        if (failRead) {
            throw std::runtime_error("keystore_locked");
        }
        std::optional<QString> copy = value; // GCC 12 moves a member named in co_return
        co_return copy;
    }
    QCoro::Task<void> write(QString v) override
    {
        ++writes;
        if (failWrite) {
            throw std::runtime_error("write refused");
        }
        value = v;
        co_return;
    }
    std::optional<QString> value;
    bool failRead = false;
    bool failWrite = false;
    int writes = 0;
};

constexpr int64_t kNow = 1'700'000'000'000;

static_assert(test::TestRuntime::kStartMs == kNow);

class RepositoryTest : public test::RuntimeTest {
protected:
    RepositoryTest()
        : source(std::make_shared<FakeSource>())
        , store(std::make_shared<MemoryMaxStore>())
        , repo(ctx, source, store, signer.keys())
    {
    }

    // A document that switches every family away from its defaults.
    Json fullDocument(int64_t issuedAtMs)
    {
        Json d = Json::object();
        signer.putPayload(d, issuedAtMs);
        auto put = [&](const char* name, const char* block) {
            Json b = j(block);
            b["issued_at_ms"] = issuedAtMs;
            signer.putBlock(d, name, b);
        };
        put("update", R"({"latest_build":900,"update_url":"https://u.example/"})");
        put("reliability", R"({"nack_receipts_enabled":true,"convergence_resend_enabled":false})");
        put("identity", R"({"rotation_on_state_loss_enabled":true})");
        put("rooms", R"({"sender_key_send_enabled":true})");
        put("rooms2", R"({"raw_broadcast_enabled":true,"big_room_members":300,"big_room_min_build":800})");
        put("handshake", R"({"prekey_until_confirmed_send_enabled":true,"prekey_until_confirmed_send_percent":40})");
        put("handshake_auth", R"({"enforce_disabled":true})");
        put("handshake_auth2", R"({"require_all":false})");
        put("multidevice", R"({"ratchet_jump_desktop":3000,"device_check_percent":20})");
        put("calls", R"({"group_calls_enabled":false,"e2ee_create_percent":10,"max_participants_e2ee":30,
                         "key_switch_delay_ms":1500})");
        put("disappearing", R"({"send_enabled":true,"send_share":20,"expire_enabled":true,"min_build":700,
                                "custom_max_s":86400})");
        put("privacy", R"({"pad_send_share":15})");
        put("media", R"({"resumable_upload_share":60})");
        put("client2", R"({"voice_lane_share":50})");
        put("client3", R"({"ratchet_cas_share":100})");
        put("heal1", R"({"persisted_throttle_share":25})");
        put("calls2", R"({"ringing_share":75})");
        put("stickers", R"({"pack_access_percent":35})");
        put("prekeys", R"({"otk_hygiene_share":45,"spk_rotate_days":14})");
        put("server_auth", R"({"enforce_share":55,"relay_kid":"k7","relay_pub_b64":"cmVsYXk="})");
        put("transport", R"({"enabled":true,"report_enabled":false,"tor_enabled":true,"endpoints_version":3})");
        put("support", R"({"support_enabled":true,"support_pub_b64":"c3VwcG9ydA=="})");
        return d;
    }

    void refresh(const Json& doc)
    {
        source->document = doc;
        test::runTask(repo.refresh());
    }

    bool logged(const QString& fragment) const { return countLog(fragment) > 0; }

    ConfigSigner signer;
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<MemoryMaxStore> store;
    ServerConfigRepository repo;
};

TEST_F(RepositoryTest, FullyVerifiedDocumentReplacesEveryFamily)
{
    EXPECT_FALSE(repo.transportResolved());
    refresh(fullDocument(kNow));

    EXPECT_FALSE(repo.reliabilityFlags().convergenceResendEnabled);
    EXPECT_TRUE(repo.identityFlags().rotationOnStateLossEnabled);
    EXPECT_TRUE(repo.roomFlags().senderKeySendEnabled);
    EXPECT_EQ(repo.rooms2Flags().bigRoomMembers, 300);
    EXPECT_EQ(repo.handshakeFlags().prekeyUntilConfirmedSendPercent, 40);
    EXPECT_EQ(repo.handshakeAuthEnforceDisabled(), std::optional<bool>(true));
    EXPECT_EQ(repo.handshakeAuthRequireAll(), std::optional<bool>(false));
    EXPECT_EQ(repo.multideviceFlags().ratchetJumpFor(), 3000);
    EXPECT_FALSE(repo.callFlags().groupCallsEnabled);
    EXPECT_EQ(repo.callFlags().keySwitchDelayMs, 1500);
    EXPECT_EQ(repo.disappearingFlags().customMaxS, 86400);
    EXPECT_EQ(repo.privacyFlags().padSendShare, 15);
    EXPECT_EQ(repo.mediaFlags().resumableUploadShare, 60);
    EXPECT_EQ(repo.client2Flags().shareOf(Client2Feature::voiceLane), 50);
    EXPECT_EQ(repo.client3Flags().shareOf(Client3Feature::ratchetCas), 100);
    EXPECT_EQ(repo.heal1Flags().shareOf(Heal1Feature::persistedThrottle), 25);
    EXPECT_EQ(repo.calls2Flags().shareOf(Calls2Feature::ringing), 75);
    EXPECT_EQ(repo.stickerFlags().packAccessPercent, 35);
    EXPECT_EQ(repo.prekeyFlags().spkRotateDays, 14);
    EXPECT_TRUE(repo.serverAuthVerified());
    EXPECT_EQ(repo.serverAuthFlags().relayKid, QStringLiteral("k7"));
    EXPECT_TRUE(repo.transportFlags().torEnabled);
    EXPECT_FALSE(repo.transportFlags().reportEnabled);
    EXPECT_TRUE(repo.supportConfig().isUsable());
    for (bool marker :
        {repo.identityResolved(), repo.roomsResolved(), repo.handshakeResolved(), repo.multideviceResolved(),
            repo.callsResolved(), repo.disappearingResolved(), repo.privacyResolved(), repo.mediaResolved(),
            repo.client2Resolved(), repo.client3Resolved(), repo.heal1Resolved(), repo.calls2Resolved(),
            repo.stickersResolved(), repo.prekeysResolved(), repo.serverAuthResolved(), repo.transportResolved()}) {
        EXPECT_TRUE(marker);
    }
    EXPECT_EQ(store->value, QString::number(kNow));
}

TEST_F(RepositoryTest, MissingOrBadBlocksFallBackToDefaults)
{
    refresh(fullDocument(kNow));
    Json next = fullDocument(kNow + 1000);
    next.erase("transport"); // absent
    next["calls"]["e2ee_create_percent"] = 11; // tampered
    next["rooms_signature"] = ""; // unsigned
    signer.putBlock(next, "media", j(R"({"resumable_upload_share":5,"issued_at_ms":1})"),
        ConfigSigner::Key::stranger); // wrong key
    signer.putBlock(next, "privacy", j(R"({"pad_send_share":7,"issued_at_ms":1})"),
        ConfigSigner::Key::second); // second key is fine
    next["handshake_auth2_signature"] = nullptr;
    refresh(next);

    EXPECT_EQ(repo.transportFlags(), TransportFlags::defaults());
    EXPECT_TRUE(repo.transportResolved());
    EXPECT_EQ(repo.callFlags(), CallFlags::defaults());
    EXPECT_EQ(repo.roomFlags(), RoomFlags::defaults());
    EXPECT_EQ(repo.mediaFlags(), MediaFlags::defaults());
    EXPECT_EQ(repo.privacyFlags().padSendShare, 7);
    EXPECT_EQ(repo.handshakeAuthRequireAll(), std::nullopt);
    EXPECT_EQ(repo.stickerFlags().packAccessPercent, 35); // untouched blocks keep verifying
}

TEST_F(RepositoryTest, DocumentWithoutBlocksResetsEverythingAndResolvesMarkers)
{
    refresh(fullDocument(kNow));
    Json empty = Json::object();
    signer.putPayload(empty, kNow + 5);
    refresh(empty);
    EXPECT_EQ(repo.reliabilityFlags(), ReliabilityFlags::defaults());
    EXPECT_EQ(repo.client2Flags(), Client2Flags::defaults());
    EXPECT_EQ(repo.supportConfig(), SupportConfig::defaults());
    EXPECT_FALSE(repo.serverAuthVerified());
    EXPECT_EQ(repo.handshakeAuthEnforceDisabled(), std::nullopt);
    EXPECT_TRUE(repo.prekeysResolved());
    EXPECT_TRUE(repo.serverAuthResolved());
}

TEST_F(RepositoryTest, StalenessWindow)
{
    struct Case {
        const char* name;
        int64_t behindMs;
        bool accepted;
    } cases[] = {
        {"equal", 0, true},
        {"exactly ten minutes older", 600'000, true},
        {"one millisecond beyond", 600'001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->value = QString::number(kNow);
        store->writes = 0;
        logLines.clear();
        refresh(fullDocument(kNow)); // establish known values
        ASSERT_TRUE(repo.roomFlags().senderKeySendEnabled);

        Json older = Json::object();
        signer.putPayload(older, kNow - c.behindMs);
        refresh(older);
        EXPECT_EQ(repo.roomFlags() == RoomFlags::defaults(), c.accepted);
        EXPECT_EQ(store->value, QString::number(kNow)); // never lowered
        EXPECT_EQ(store->writes, 0);
        EXPECT_EQ(logged(QStringLiteral("behind_s=600")), !c.accepted);
    }
}

TEST_F(RepositoryTest, NewerDocumentRaisesStoredMaximum)
{
    store->value = QStringLiteral("garbage");
    refresh(fullDocument(kNow));
    EXPECT_EQ(store->value, QString::number(kNow));
    refresh(fullDocument(kNow + 60'000));
    EXPECT_EQ(store->value, QString::number(kNow + 60'000));
    EXPECT_EQ(store->writes, 2);
}

// An old signed document whose payload signature was stripped (or whose
// payload is gone) must not roll back values from a newer document.
TEST_F(RepositoryTest, UndatableDocumentCannotRollBackNewerValues)
{
    refresh(fullDocument(kNow + 3'600'000));
    ASSERT_EQ(repo.mediaFlags().resumableUploadShare, 60);

    Json old = Json::object();
    signer.putPayload(old, kNow);
    signer.putBlock(old, "media", j(R"({"resumable_upload_share":1,"issued_at_ms":1})"));

    for (const char* variant : {"signature stripped", "payload stripped", "signature forged", "payload moved"}) {
        SCOPED_TRACE(variant);
        Json doc = old;
        const std::string v = variant;
        if (v == "signature stripped") {
            doc.erase("signature");
        } else if (v == "payload stripped") {
            doc.erase("payload");
        } else if (v == "signature forged") {
            signer.putPayload(doc, kNow + 7'200'000, ConfigSigner::Key::stranger);
        } else {
            doc["payload"]["issued_at_ms"] = kNow + 7'200'000;
        }
        refresh(doc);
        EXPECT_EQ(repo.mediaFlags().resumableUploadShare, 60);
        EXPECT_EQ(store->value, QString::number(kNow + 3'600'000));
    }
    EXPECT_TRUE(logged(QStringLiteral("config_freshness_unknown")));
}

TEST_F(RepositoryTest, UndatableDocumentFillsADeviceThatAcceptedNothing)
{
    Json doc = fullDocument(kNow);
    doc.erase("signature");
    refresh(doc);
    EXPECT_EQ(repo.mediaFlags().resumableUploadShare, 60);
    EXPECT_EQ(store->value, std::nullopt); // nothing written
    EXPECT_EQ(store->writes, 0);
}

TEST_F(RepositoryTest, KeychainReadFailureRefusesTheDocument)
{
    store->failRead = true;
    refresh(fullDocument(kNow));
    EXPECT_EQ(repo.mediaFlags(), MediaFlags::defaults());
    EXPECT_FALSE(repo.mediaResolved());
    EXPECT_TRUE(logged(QStringLiteral("keychain_read_failed")));

    store->failRead = false;
    refresh(fullDocument(kNow));
    EXPECT_EQ(repo.mediaFlags().resumableUploadShare, 60);
}

TEST_F(RepositoryTest, MaximumLivesInTheScopedKeychainItem)
{
    auto backend = std::make_shared<InMemoryKeychainBackend>();
    SerializedSecureStorage::installBackend(ctx, backend);
    auto keychainStore = std::make_shared<SecureStorageIssuedAtStore>(SerializedSecureStorage(ctx));
    ServerConfigRepository keyed(ctx, source, keychainStore, signer.keys());

    source->document = fullDocument(kNow);
    test::runTask(keyed.refresh());
    EXPECT_EQ(backend->value(QString::fromLatin1(ConfigIssuedAtStore::kItemName)), QString::number(kNow));

    // A locked keychain: the age of the next document cannot be checked.
    backend->failNext(InMemoryKeychainBackend::Op::read, QString::fromLatin1(ConfigIssuedAtStore::kItemName),
        KeychainException(QString::fromLatin1(KeychainException::kLocked)));
    Json next = fullDocument(kNow + 1000);
    next.erase("media");
    source->document = next;
    test::runTask(keyed.refresh());
    EXPECT_EQ(keyed.mediaFlags().resumableUploadShare, 60);

    test::runTask(keyed.refresh());
    EXPECT_EQ(keyed.mediaFlags(), MediaFlags::defaults());
    EXPECT_EQ(backend->value(QString::fromLatin1(ConfigIssuedAtStore::kItemName)), QString::number(kNow + 1000));
}

TEST_F(RepositoryTest, FailedMaximumWriteStillGuardsThisRun)
{
    store->failWrite = true;
    refresh(fullDocument(kNow + 3'600'000));
    EXPECT_EQ(repo.mediaFlags().resumableUploadShare, 60);
    EXPECT_EQ(store->value, std::nullopt);

    Json old = Json::object();
    signer.putPayload(old, kNow);
    refresh(old);
    EXPECT_EQ(repo.mediaFlags().resumableUploadShare, 60);
    Json undated = Json::object();
    refresh(undated);
    EXPECT_EQ(repo.mediaFlags().resumableUploadShare, 60);
}

TEST_F(RepositoryTest, FetchFailureChangesNothing)
{
    refresh(fullDocument(kNow));
    const CallFlags before = repo.callFlags();
    source->failure = "getConfig failed: 503 busy";
    refresh(Json::object());
    EXPECT_EQ(repo.callFlags(), before);
    EXPECT_TRUE(logged(QStringLiteral("refresh_failed")));
}

TEST_F(RepositoryTest, TypeErrorEndsTheRefreshWhereItHappens)
{
    refresh(fullDocument(kNow));
    // A numeric transport signature: everything up to server_auth is
    // replaced, transport and support keep what they held.
    Json doc = Json::object();
    signer.putPayload(doc, kNow + 1);
    doc["transport_signature"] = 5;
    refresh(doc);
    EXPECT_EQ(repo.serverAuthFlags(), ServerAuthFlags::defaults());
    EXPECT_EQ(repo.prekeyFlags(), PrekeyFlags::defaults());
    EXPECT_TRUE(repo.transportFlags().torEnabled);
    EXPECT_TRUE(repo.supportConfig().isUsable());

    // A signed update block with a numeric update_url: nothing is touched.
    refresh(fullDocument(kNow + 2));
    Json bad = fullDocument(kNow + 3);
    bad.erase("rooms");
    bad["update"]["update_url"] = 5;
    refresh(bad);
    EXPECT_TRUE(repo.roomFlags().senderKeySendEnabled);
}

TEST_F(RepositoryTest, RefreshThatReplacedRecordsRaisesOneChange)
{
    std::vector<QList<Change>> events;
    QObject::connect(&ctx.changes(), &ChangeHub::changed, &ctx.changes(),
        [&](const QList<Change>& changes) { events.push_back(changes); });
    refresh(fullDocument(kNow));
    drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (QList<Change>{{QString::fromLatin1(ServerConfigRepository::kChange), QString()}}));

    // Refused as stale, or not fetched: nothing replaced, nothing raised.
    Json older = Json::object();
    signer.putPayload(older, kNow - 3'600'000);
    refresh(older);
    source->failure = "getConfig failed: 503 busy";
    refresh(Json::object());
    drainEvents();
    EXPECT_EQ(events.size(), 1u);

    // Ended part way: the families replaced before the failure count.
    source->failure.reset();
    Json partial = Json::object();
    signer.putPayload(partial, kNow + 1);
    partial["transport_signature"] = 5;
    refresh(partial);
    drainEvents();
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(RepositoryTest, RepositoryDestroyedDuringFetchIsSafe)
{
    // A fetch that stays suspended until the test lets it go.
    // (QCoro copies an awaiter, so the handle lives outside it.)
    struct Gate {
        std::coroutine_handle<> waiting;
    };
    struct GateAwaiter {
        Gate* gate;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { gate->waiting = h; }
        void await_resume() const noexcept { }
    };
    class GatedSource : public ServerConfigSource {
    public:
        explicit GatedSource(Gate& gate, Json doc)
            : _gate(gate)
            , _doc(std::move(doc))
        {
        }
        QCoro::Task<Json> getConfig() override
        {
            co_await GateAwaiter{&_gate};
            co_return _doc;
        }

    private:
        Gate& _gate;
        Json _doc;
    };
    Gate gate;
    auto gated = std::make_shared<GatedSource>(gate, fullDocument(kNow));
    auto gone = std::make_unique<ServerConfigRepository>(ctx, gated, store, signer.keys());
    bool finished = false;
    auto task = gone->refresh();
    task.then([&] { finished = true; });
    ASSERT_FALSE(finished);
    ASSERT_TRUE(gate.waiting);
    gone.reset();
    gate.waiting.resume();
    EXPECT_TRUE(finished);
    EXPECT_EQ(store->writes, 0);
}

} // namespace
} // namespace quorvell
