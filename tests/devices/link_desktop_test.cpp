#include "devices/desktop_link_service.h"

#include "core/json.h"
#include "core/preferences_store.h"
#include "devices/link_phone_fixture.h"
#include "support/test_runtime.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

namespace quorvell {
namespace {

using test::LinkPhoneFixture;
using test::TestRuntime;

const QString kLinkDeskProfile = QStringLiteral("desk-profile-1");
const QString kLinkDeskDevice = QStringLiteral("desk-device-1");
const QString kLinkNextDevice = QStringLiteral("next-device-1");

QByteArray readLinkFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeLinkFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The rest of the account as the link flow sees it: real preferences and
// store files in the runtime's folder, an in-memory keychain, and a switch
// that makes one named step of the apply fail.
class FakeLinkHost final : public DesktopLinkHost {
public:
    FakeLinkHost(TestRuntime& rt, LinkPhoneFixture& phone)
        : _rt(rt)
        , _phone(phone)
        , _prefs(rt.installPrefs())
    {
    }

    QString profileId = kLinkDeskProfile;
    QString deviceId = kLinkDeskDevice;
    QList<DesktopLinkRequest> requests;
    QList<std::pair<DesktopLinkAuthState, QString>> authStates;
    int changes = 0;
    bool authRequired = false;
    bool transportBlocked = false;
    QString transportBlockedReason;
    std::function<void(bool)> keysSetup = [](bool) {};
    std::function<bool(QString)> profileExists = [](const QString&) { return true; };
    std::function<QStringList(QString)> devices = [this](const QString&) { return QStringList{deviceId}; };
    QString failAt; // the apply step that throws
    QHash<QString, QString> profileSecrets;
    std::optional<QString> contentKey;
    QStringList cleanup;
    std::optional<std::pair<QString, QStringList>> restartedAs;
    int restartsAfterFailure = 0;

    QString linkProfileId() const override { return profileId; }
    QString linkDeviceId() const override { return deviceId; }
    PreferencesStore& linkPreferences() override { return _prefs; }
    const QList<DesktopLinkRequest>& linkRequests() const override { return requests; }
    void linkReplaceRequests(QList<DesktopLinkRequest> list) override { requests = std::move(list); }
    void linkLoadRequests() override
    {
        requests = decodeDesktopLinkRequests(_prefs.getString(QStringLiteral("desktop_link_requests_v1")), _rt.nowMs());
    }
    void linkSaveRequests() override
    {
        requests = unexpiredDesktopLinkRequests(requests, _rt.nowMs());
        _prefs.setString(QStringLiteral("desktop_link_requests_v1"), encodeDesktopLinkRequests(requests));
    }
    void linkSetDesktopAuthRequired(bool required) override { authRequired = required; }
    void linkSetAuthState(
        DesktopLinkAuthState state, std::optional<DesktopLinkFailure> failure, std::optional<QString> error) override
    {
        authStates.append({state, failure ? failure->message() : error.value_or(QString())});
    }
    void linkNotifyChanged() override { ++changes; }
    bool linkWouldStartNormally() const override { return !authRequired; }
    bool linkTransportBlocked() const override { return transportBlocked; }
    QString linkTransportBlockedReason() const override { return transportBlockedReason; }
    QCoro::Task<void> linkEnsureKeysSetup(bool repair) override
    {
        keysSetup(repair);
        co_return;
    }
    QCoro::Task<void> linkPersistServerBindingIfMissing() override { co_return; }
    QCoro::Task<bool> linkProfileExists(QString pid) override { co_return profileExists(pid); }
    QCoro::Task<QStringList> linkListDevices(QString pid) override { co_return devices(pid); }
    void linkMarkKeysOnline() override { }
    QCoro::Task<void> linkRebindRelayRuntime() override { co_return; }
    QCoro::Task<QString> linkIdentityKeyPubB64() override { co_return QStringLiteral("ab+c/de="); }
    QString linkHostOrigin() const override { return QStringLiteral("https://link.example"); }
    QString linkKeysBaseUrl() const override { return QStringLiteral("https://keys.example/api"); }
    QString linkEnvironmentServerBinding() const override
    {
        return QStringLiteral("keys=https://keys.example:443;relay=https://relay.example:443");
    }
    QCoro::Task<QByteArray> linkDownloadAndDecryptAttachment(AttachmentEventV1 att) override
    {
        co_return _phone.download(att);
    }
    void linkRestartForNewIdentity(QString next, QStringList own) override { restartedAs = {next, own}; }
    void linkRestartAfterFailedApply() override { ++restartsAfterFailure; }

    DesktopLinkSyncBundleApplier linkBuildSyncBundleApplier() override
    {
        DesktopLinkSyncBundleApplier a;
        const QString db = _rt.dbPath();
        const QString aside = db + QStringLiteral(".link-prev");
        a.stopRuntime = [this]() -> QCoro::Task<void> {
            step("stopRuntime");
            co_return;
        };
        a.setAsideLocalDatabaseFiles = [this, db, aside]() -> QCoro::Task<void> {
            step("setAside");
            QFile::rename(db, aside);
            co_return;
        };
        a.restoreLocalDatabaseFiles = [db, aside]() -> QCoro::Task<void> {
            QFile::remove(db);
            QFile::rename(aside, db);
            co_return;
        };
        a.discardLocalDatabaseFiles = [aside]() -> QCoro::Task<void> {
            QFile::remove(aside);
            co_return;
        };
        a.restoreSafeBackupFiles = [this](std::vector<std::pair<QString, QString>> files) -> QCoro::Task<void> {
            step("restoreFiles");
            for (const auto& [path, b64] : files) {
                writeLinkFile(_rt.docsDir() + QLatin1Char('/') + path, *b64Decode(b64));
            }
            co_return;
        };
        a.tryApplyPendingSafeImport = [](Json) -> QCoro::Task<bool> { co_return false; };
        a.getProfileSecret = [this](QString pid) -> QCoro::Task<std::optional<QString>> {
            co_return profileSecrets.contains(pid) ? std::optional<QString>(profileSecrets.value(pid)) : std::nullopt;
        };
        a.setProfileSecret = [this](QString pid, QString secret) -> QCoro::Task<void> {
            profileSecrets.insert(pid, secret);
            step("setProfileSecret");
            co_return;
        };
        a.deleteProfileSecret = [this](QString pid) -> QCoro::Task<void> {
            profileSecrets.remove(pid);
            cleanup.append(QStringLiteral("secret:") + pid);
            co_return;
        };
        a.getCryptoKey = [this]() -> QCoro::Task<std::optional<SecretBuffer>> {
            if (!contentKey) {
                co_return std::nullopt;
            }
            co_return SecretBuffer(contentKey->toUtf8());
        };
        a.setCryptoKey = [this](QString key) -> QCoro::Task<void> {
            contentKey = key;
            step("setCryptoKey");
            co_return;
        };
        a.restoreCryptoKey = [this](SecretBuffer key) -> QCoro::Task<void> {
            contentKey = QString::fromUtf8(QByteArray(reinterpret_cast<const char*>(key.data()), key.size()));
            co_return;
        };
        a.deleteCryptoKey = [this]() -> QCoro::Task<void> {
            contentKey.reset();
            co_return;
        };
        a.deleteDeviceRegistration
            = [this](QString pid, QString did, std::optional<QString> secret) -> QCoro::Task<void> {
            cleanup.append(QStringLiteral("registration:") + pid + QLatin1Char('/') + did
                + (secret ? QStringLiteral("+secret") : QString()));
            co_return;
        };
        a.deleteDeviceKeys = [this](QString pid, QString did) -> QCoro::Task<void> {
            cleanup.append(QStringLiteral("keys:") + pid + QLatin1Char('/') + did);
            co_return;
        };
        return a;
    }

    QString lastAuthMessage() const { return authStates.isEmpty() ? QString() : authStates.last().second; }

private:
    void step(const char* name) const
    {
        if (failAt == QLatin1String(name)) {
            throw std::runtime_error(std::string("injected failure at ") + name);
        }
    }

    TestRuntime& _rt;
    LinkPhoneFixture& _phone;
    PreferencesStore& _prefs;
};

class LinkDesktopTest : public ::testing::Test {
protected:
    LinkDesktopTest()
        : host(rt, phone)
        , service(rt.ctx, host)
    {
        service.setNextDeviceIdForTesting(kLinkNextDevice);
        // This computer's own identity before linking.
        auto& prefs = rt.installPrefs();
        prefs.setString(QStringLiteral("profile_id"), kLinkDeskProfile);
        prefs.setString(QStringLiteral("device_id"), kLinkDeskDevice);
        prefs.setString(QStringLiteral("server_binding_v1"), QStringLiteral("keys=http://old:80;relay=http://old:80"));
        prefs.setBool(QStringLiteral("keys_published_v1_desk"), true);
        prefs.setBool(QStringLiteral("dark_mode_v1"), false);
        host.profileSecrets.insert(kLinkDeskProfile, QStringLiteral("ZGVzaw=="));
        host.contentKey = QStringLiteral("old-content-key");
        writeLinkFile(rt.dbPath(), QByteArrayLiteral("previous store"));
    }

    DesktopLinkRequest makeRequest() { return rt.drive(service.createDesktopLinkRequest()); }

    bool deliver(const Json& value, const char* mime)
    {
        return rt.drive(service.handleInboundAttachmentCommands({phone.attachJson(value, mime)}));
    }

    QString prefText(const char* key) { return rt.prefs->getString(QLatin1String(key)).value_or(QString()); }

    void expectPreviousIdentityIntact()
    {
        EXPECT_EQ(prefText("profile_id"), kLinkDeskProfile);
        EXPECT_EQ(prefText("device_id"), kLinkDeskDevice);
        EXPECT_EQ(prefText("server_binding_v1"), QStringLiteral("keys=http://old:80;relay=http://old:80"));
        EXPECT_TRUE(rt.prefs->getBool(QStringLiteral("keys_published_v1_desk")).value_or(false));
        EXPECT_FALSE(rt.prefs->getBool(QStringLiteral("dark_mode_v1")).value_or(true));
        EXPECT_FALSE(rt.prefs->containsKey(QStringLiteral("relay_next_seq")));
        EXPECT_FALSE(rt.prefs->containsKey(QStringLiteral("pending_safe_import_v1")));
        EXPECT_FALSE(rt.prefs->containsKey(QStringLiteral("my_nickname_v1")));
        EXPECT_EQ(host.contentKey, QStringLiteral("old-content-key"));
        EXPECT_FALSE(host.profileSecrets.contains(QString::fromLatin1(LinkPhoneFixture::kAccountProfileId)));
        EXPECT_EQ(host.profileSecrets.value(kLinkDeskProfile), QStringLiteral("ZGVzaw=="));
        EXPECT_EQ(readLinkFile(rt.dbPath()), QByteArrayLiteral("previous store"));
        // Nothing of this computer's own registration or keys was removed.
        for (const QString& step : host.cleanup) {
            EXPECT_FALSE(step.startsWith(QLatin1String("registration:")) || step.startsWith(QLatin1String("keys:")))
                << toStd(step);
        }
        EXPECT_FALSE(host.restartedAs);
    }

public:
    TestRuntime rt;
    LinkPhoneFixture phone;
    FakeLinkHost host;
    DesktopLinkService service;
};

TEST_F(LinkDesktopTest, ARequestIsPendingAndItsQrTextCarriesTheFields)
{
    const auto first = makeRequest();
    const auto request = makeRequest();
    ASSERT_EQ(host.requests.size(), 2);
    EXPECT_EQ(host.requests[0].requestId, request.requestId);
    EXPECT_EQ(host.requests[1].status, desktop_link_status::kCancelled);
    EXPECT_EQ(request.status, desktop_link_status::kPending);
    EXPECT_EQ(request.requestId.size(), 32);
    EXPECT_EQ(request.expiresAtMs - request.createdAtMs, 600'000);
    EXPECT_TRUE(host.authRequired);

    const QString qr = service.buildDesktopLinkQrPayload(request);
    EXPECT_TRUE(qr.startsWith(QStringLiteral("https://link.example/link-device#v=1&type=quorvell_desktop_link_v1&")));
    EXPECT_TRUE(qr.contains(QStringLiteral("&device_label=Quorvell%20Desktop&")));
    EXPECT_TRUE(qr.contains(QStringLiteral("&keys_base_url=https://keys.example/api&")));
    EXPECT_TRUE(qr.endsWith(QStringLiteral("&identity_key=ab+c/de=")));
    EXPECT_EQ(service.desktopLinkQrFields(request).size(), 12);
    auto noKey = request;
    noKey.identityKeyB64.clear();
    EXPECT_EQ(service.desktopLinkQrFields(noKey).size(), 11);

    // Cancelling: an unknown id changes nothing; a known one goes back to
    // the signed-out state.
    const int changes = host.changes;
    service.cancelDesktopLinkRequest(QStringLiteral("unknown"));
    EXPECT_EQ(host.changes, changes);
    service.cancelDesktopLinkRequest(first.requestId);
    EXPECT_EQ(host.changes, changes + 1);
    EXPECT_EQ(host.authStates.last().first, DesktopLinkAuthState::unauthenticated);
}

TEST_F(LinkDesktopTest, ReadinessFailuresGiveTheirText)
{
    struct Case {
        const char* name;
        std::function<void(FakeLinkHost&)> setup;
        const char* message;
    };
    const Case cases[] = {
        {"blocked with reason",
            [](FakeLinkHost& h) {
                h.transportBlocked = true;
                h.transportBlockedReason = QStringLiteral("Region policy");
            },
            "Region policy"},
        {"blocked", [](FakeLinkHost& h) { h.transportBlocked = true; },
            "Transport is blocked for current server binding."},
        {"keys setup", [](FakeLinkHost& h) { h.keysSetup = [](bool) { throw std::runtime_error("HTTP 400"); }; },
            "The server refused this desktop key bundle, so pairing cannot start. Check that the computer clock is "
            "set automatically, then regenerate the QR."},
        {"local profile", [](FakeLinkHost& h) { h.profileId = QStringLiteral("LOCAL-1"); },
            "Desktop identity is not server-backed yet."},
        {"profile unknown", [](FakeLinkHost& h) { h.profileExists = [](const QString&) { return false; }; },
            "Desktop profile is not registered on server yet. Please retry in a moment."},
        {"device unlisted",
            [](FakeLinkHost& h) { h.devices = [](const QString&) { return QStringList{QStringLiteral("other")}; }; },
            "Desktop device is not visible on server yet. Keep desktop online and retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRuntime localRt;
        LinkPhoneFixture localPhone;
        FakeLinkHost localHost(localRt, localPhone);
        DesktopLinkService localService(localRt.ctx, localHost);
        c.setup(localHost);
        try {
            localRt.drive(localService.createDesktopLinkRequest());
            ADD_FAILURE() << "no failure";
        } catch (const DesktopLinkFailure& failure) {
            EXPECT_EQ(failure.message(), QString::fromUtf8(c.message));
        }
        EXPECT_EQ(localHost.authStates.last().first, DesktopLinkAuthState::authError);
        EXPECT_EQ(localHost.lastAuthMessage(), QString::fromUtf8(c.message));
        EXPECT_TRUE(localHost.requests.isEmpty());
    }
}

TEST_F(LinkDesktopTest, AGoodBundleSwapsInTheAccountAndRestarts)
{
    const auto request = makeRequest();
    auto bundle = phone.syncBundle(request);
    bundle["files_b64_by_relative_path"] = Json{{"profile/a.png", "aW1n"}};
    EXPECT_TRUE(deliver(bundle, desktop_link_mime::kSync));

    EXPECT_EQ(prefText("profile_id"), QString::fromLatin1(LinkPhoneFixture::kAccountProfileId));
    EXPECT_EQ(prefText("device_id"), kLinkNextDevice);
    EXPECT_EQ(prefText("server_binding_v1"), QString::fromLatin1(LinkPhoneFixture::kServerBinding));
    EXPECT_EQ(rt.prefs->getInt(QStringLiteral("relay_next_seq")), 1);
    EXPECT_FALSE(rt.prefs->containsKey(QStringLiteral("keys_published_v1_desk")));
    EXPECT_EQ(rt.prefs->getBool(QStringLiteral("dark_mode_v1")), true);
    EXPECT_EQ(prefText("my_nickname_v1"), QStringLiteral("Ann"));
    EXPECT_EQ(rt.prefs->getStringList(QStringLiteral("profile_gallery_paths_v1")),
        (QStringList{QStringLiteral("a.png"), QStringLiteral("b.png")}));
    EXPECT_EQ(rt.prefs->getStringList(QStringLiteral("profile_music_paths_v1")), QStringList{});
    const auto pending = parseJson(prefText("pending_safe_import_v1").toUtf8());
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)["contacts"][0]["profile_id"], "friend-1");
    EXPECT_EQ(host.contentKey, phone.contentKeyB64);
    EXPECT_EQ(
        host.profileSecrets.value(QString::fromLatin1(LinkPhoneFixture::kAccountProfileId)), phone.profileSecretB64);
    EXPECT_FALSE(QFile::exists(rt.dbPath()));
    EXPECT_FALSE(QFile::exists(rt.dbPath() + QStringLiteral(".link-prev")));
    EXPECT_EQ(readLinkFile(rt.docsDir() + QStringLiteral("/profile/a.png")), QByteArrayLiteral("img"));

    EXPECT_EQ(host.requests[0].status, desktop_link_status::kApplied);
    EXPECT_EQ(host.authStates.last().first, DesktopLinkAuthState::authenticated);
    EXPECT_FALSE(host.authRequired);
    ASSERT_TRUE(host.restartedAs);
    EXPECT_EQ(host.restartedAs->first, kLinkNextDevice);
    EXPECT_EQ(host.restartedAs->second,
        (QStringList{kLinkNextDevice, QString::fromLatin1(LinkPhoneFixture::kPhoneDeviceId)}));
    // The computer's own identity is cleaned up once the new one is in.
    EXPECT_EQ(host.cleanup,
        (QStringList{QStringLiteral("registration:desk-profile-1/desk-device-1"),
            QStringLiteral("secret:desk-profile-1"), QStringLiteral("keys:desk-profile-1/desk-device-1")}));
}

TEST_F(LinkDesktopTest, AFailingApplyLeavesThePreviousIdentityIntact)
{
    for (const char* stage : {"stopRuntime", "setAside", "setProfileSecret", "setCryptoKey", "restoreFiles"}) {
        SCOPED_TRACE(stage);
        host.failAt = QString::fromLatin1(stage);
        host.restartsAfterFailure = 0;
        const auto request = makeRequest();
        auto bundle = phone.syncBundle(request);
        bundle["files_b64_by_relative_path"] = Json{{"profile/a.png", "aW1n"}};
        // The control attachment counts as handled even though its apply threw.
        EXPECT_TRUE(deliver(bundle, desktop_link_mime::kSync));

        expectPreviousIdentityIntact();
        EXPECT_EQ(host.requests[0].status, desktop_link_status::kInterrupted);
        EXPECT_EQ(host.lastAuthMessage(),
            QStringLiteral("Secure sync was interrupted before completion. Generate a new QR and retry."));
        EXPECT_EQ(host.restartsAfterFailure, 1);
    }
}

TEST_F(LinkDesktopTest, EveryRefusedAnswerGivesItsText)
{
    const QString invalid = QStringLiteral("Invalid desktop sync payload. Regenerate QR and retry.");
    struct Case {
        const char* name;
        std::function<void(Json&, LinkDesktopTest&)> change;
        QString message;
        QLatin1String status;
    };
    const Case cases[] = {
        {"content key of 31 bytes",
            [](Json& b, auto&) { b["crypto_key_b64"] = toStd(QString::fromLatin1(b64Encode(QByteArray(31, 'k')))); },
            invalid, desktop_link_status::kPending},
        {"empty nonce", [](Json& b, auto&) { b["request_nonce"] = " "; }, invalid, desktop_link_status::kPending},
        {"bad profile secret", [](Json& b, auto&) { b["profile_secret_b64"] = "%%"; }, invalid,
            desktop_link_status::kPending},
        {"bad binding", [](Json& b, auto&) { b["server_binding"] = "keys=ftp://x;relay=y"; }, invalid,
            desktop_link_status::kPending},
        {"bad setting", [](Json& b, auto&) { b["settings"]["dark_mode"] = "yes"; }, invalid,
            desktop_link_status::kPending},
        {"bad path list", [](Json& b, auto&) { b["settings"]["profile_music_paths"] = Json::array({1}); }, invalid,
            desktop_link_status::kPending},
        {"blank contact", [](Json& b, auto&) { b["pending_import"]["contacts"][0]["profile_id"] = " "; }, invalid,
            desktop_link_status::kPending},
        {"escaping file",
            [](Json& b, auto&) {
                b["files_b64_by_relative_path"] = Json{{"../x", "aW1n"}};
            },
            invalid, desktop_link_status::kPending},
        {"other profile", [](Json& b, auto&) { b["target_profile_id"] = "someone-else"; },
            QStringLiteral("Sync bundle target profile mismatch. Regenerate QR and retry."),
            desktop_link_status::kPending},
        {"unknown request", [](Json& b, auto&) { b["request_id"] = "0123"; },
            QStringLiteral("Desktop sync request not found or already expired. Generate a new QR."),
            desktop_link_status::kPending},
        {"too late", [](Json&, LinkDesktopTest& t) { t.rt.advanceMs(600'000); },
            QStringLiteral("QR session expired. Generate a new QR and retry."), desktop_link_status::kExpired},
        {"other nonce", [](Json& b, auto&) { b["request_nonce"] = "ffff"; },
            QStringLiteral("QR session validation failed (nonce mismatch). Generate a new QR."),
            desktop_link_status::kPending},
        {"already scanned",
            [](Json&, LinkDesktopTest& t) {
                t.host.requests[0] = t.host.requests[0].copyWith(desktop_link_status::kScanned);
            },
            QStringLiteral("Sync request state mismatch. Regenerate QR and retry."), desktop_link_status::kScanned},
        {"other device", [](Json& b, auto&) { b["target_device_id"] = "another-desk"; },
            QStringLiteral("Sync bundle target device mismatch. Regenerate QR and retry."),
            desktop_link_status::kPending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = makeRequest();
        auto bundle = phone.syncBundle(request);
        c.change(bundle, *this);
        // Expiry is checked at arrival; keep the expired request in the list.
        EXPECT_TRUE(deliver(bundle, desktop_link_mime::kSync));
        EXPECT_EQ(host.authStates.last().first, DesktopLinkAuthState::authError);
        EXPECT_EQ(host.lastAuthMessage(), c.message);
        if (!host.requests.isEmpty() && host.requests[0].requestId == request.requestId) {
            EXPECT_EQ(host.requests[0].status, c.status);
        }
        expectPreviousIdentityIntact();
    }
    // An empty nonce never reaches matching: parsing names the field.
    auto bundle = phone.syncBundle(makeRequest());
    bundle["request_nonce"] = "";
    EXPECT_FALSE(DesktopLinkSyncPayload::tryParseDecoded(bundle));
    EXPECT_EQ(DesktopLinkSyncPayload::lastParseError(), QStringLiteral("required field(s) empty: request_nonce"));
}

TEST_F(LinkDesktopTest, OnlyAMatchingRefusalEndsTheRequest)
{
    const auto request = makeRequest();
    const int states = host.authStates.size();
    EXPECT_TRUE(deliver(phone.decision(request, "approved"), desktop_link_mime::kDecision));
    auto other = phone.decision(request, "rejected");
    other["request_nonce"] = "wrong";
    EXPECT_TRUE(deliver(other, desktop_link_mime::kDecision));
    EXPECT_EQ(host.requests[0].status, desktop_link_status::kPending);
    EXPECT_EQ(host.authStates.size(), states);

    auto refusal = phone.decision(request, "REJECTED");
    refusal.erase("target_device_id");
    EXPECT_TRUE(deliver(refusal, desktop_link_mime::kDecision));
    EXPECT_EQ(host.requests[0].status, desktop_link_status::kRejected);
    EXPECT_EQ(host.lastAuthMessage(),
        QStringLiteral("Sign-in was declined on the primary phone. Generate a new QR to retry."));

    // A known key of the wrong JSON type ends the handling of that
    // attachment without a state change.
    auto typed = phone.decision(request, "rejected");
    typed["request_nonce"] = 7;
    const int before = host.authStates.size();
    auto other2 = makeRequest();
    typed["request_id"] = toStd(other2.requestId);
    EXPECT_TRUE(deliver(typed, desktop_link_mime::kDecision));
    EXPECT_EQ(host.requests[0].status, desktop_link_status::kPending);
    EXPECT_EQ(host.authStates.size(), before + 1); // only the new request's own state

    // Blanks around the type count as control but reach no handler; other
    // attachments are not control at all.
    auto padded = phone.attachJson(phone.decision(request, "rejected"), " application/x-quorvell-device-sync-v1 ");
    EXPECT_TRUE(rt.drive(service.handleInboundAttachmentCommands({padded})));
    auto photo = phone.attach(QByteArrayLiteral("jpeg"), "image/jpeg");
    EXPECT_FALSE(rt.drive(service.handleInboundAttachmentCommands({photo})));
}

} // namespace
} // namespace quorvell
