#pragma once

// Devices of the end-to-end tests: each has its own runtime (virtual time
// starting at the real clock, since the fake servers check signing times
// against it), in-memory keychain and SQLCipher store. A device publishes
// its keys to the fake key server through the real key-server client, with
// the signed publication the server verifies, and is known to the fake
// relay by its identity key. A device either runs a whole controller or
// only a session manager over its own store (enough to open what it gets).

#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "core/base64.h"
#include "core/json.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "ratchet/decrypt_worker.h"
#include "ratchet/wire_v3.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_events.h"
#include "storage/app_db_sessions.h"
#include "support/coro_test.h"
#include "support/fakes/fake_key_server.h"
#include "support/fakes/fake_relay.h"
#include "support/test_runtime.h"
#include "transport/keys_client.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUrl>

#include <memory>
#include <optional>

namespace quorvell::test {

inline constexpr char kProfileSecretB64[] = "c2VjcmV0LW9mLXRoZS10ZXN0LXByb2ZpbGU=";

// Registers, for every command kind that has no applier yet, a handler
// that keeps what it gets (the appliers of the commands live in their own
// services).
inline void recordEveryCommand(InboundRouter& router, std::shared_ptr<QList<InboundCommand>> log)
{
    for (int k = 0; k <= static_cast<int>(InboundCommandKind::roomMessage); ++k) {
        if (router.hasHandler(static_cast<InboundCommandKind>(k))) {
            continue;
        }
        router.registerHandler(static_cast<InboundCommandKind>(k), [log](InboundCommand command) -> QCoro::Task<void> {
            *log << command;
            co_return;
        });
    }
}

// A bundle source for managers that only receive.
class NoBundles final : public KeyBundleSource {
public:
    QCoro::Task<std::vector<Json>> fetchBundle(QString) override
    {
        throw std::runtime_error("no bundles here");
        co_return std::vector<Json>{};
    }
};

struct TestDevice {
    QString device;
    QString profile;
    TestRuntime rt{QDateTime::currentMSecsSinceEpoch()};
    std::unique_ptr<AppController> controller;
    // A device without a controller opens its envelopes with these.
    std::unique_ptr<AppDb> db;
    std::unique_ptr<DecryptWorker> worker;
    // What a configuration would set for the manager without a controller.
    RatchetSessionSwitches switches;
    NoBundles noBundles;
    std::unique_ptr<RatchetSessionManagerV3> manager;

    TestDevice(QString deviceId, QString profileId)
        : device(std::move(deviceId))
        , profile(std::move(profileId))
    {
    }
    ~TestDevice()
    {
        stopController();
        manager.reset();
        worker.reset();
        if (db) {
            runTask(db->close());
        }
        spinUntil([] { return false; }, 20);
    }

    // Makes the device's keys and publishes them with `otks` one-time prekeys;
    // the relay learns the identity key.
    // `badSignedPrekeySig`: the published signed prekey carries another
    // signature (the publication itself is signed properly), so no one can
    // start a session with the device.
    void publish(FakeKeyServer& keys, FakeRelay& relay, int otks = 8, bool badSignedPrekeySig = false)
    {
        DeviceKeys dk = DeviceKeys::create(rt.ctx);
        const crypto::Ed25519KeyPair identity = runTask(dk.loadIdentityKeyPair(device, profile));
        keys.addProfile(profile.toStdString(), kProfileSecretB64);
        keys.addDevice(profile.toStdString(), device.toStdString(), identity.publicKey);
        relay.addDevice(device.toStdString(), identity.publicKey);
        const DeviceKeyBundleV1 b = runTask(dk.createOrLoadAndAllocateOtk(otks, device, profile));
        KeysPublication p;
        p.profileId = profile;
        p.profileSecretB64 = QString::fromLatin1(kProfileSecretB64);
        p.deviceId = device;
        p.identityKeyPubB64 = b.identityKeyPubB64;
        p.signedPrekeyPubB64 = b.signedPrekeyPubB64;
        p.signedPrekeySigB64 = b.signedPrekeySigB64;
        if (badSignedPrekeySig) {
            p.signedPrekeySigB64 = AuthSigner::signEd25519B64(identity, QByteArray("not the signed prekey"));
        }
        p.signedPrekeyId = b.signedPrekeyId;
        Json prekeys = Json::array();
        for (const Json& o : b.oneTimePrekeys) {
            prekeys.push_back(o);
            p.oneTimePrekeys.push_back(
                {o.at("prekey_id").get<int64_t>(), QString::fromStdString(o.at("prekey_pub_b64").get<std::string>())});
        }
        p.tsMs = QDateTime::currentMSecsSinceEpoch();
        p.nonceB64 = AuthSigner::randomNonceB64();
        p.signatureB64 = AuthSigner::signEd25519B64(identity,
            AuthSigner::keysPublishMessage(profile, device, p.identityKeyPubB64, p.signedPrekeyPubB64,
                p.signedPrekeySigB64, AuthSigner::keysPublishMessageOtkHashB64(prekeys), p.tsMs, p.nonceB64));
        KeysClient client(
            rt.ctx, QUrl(QString::fromStdString(keys.baseUrl())), QStringLiteral("1"), keys.responseKeys());
        if (!runTask(client.publishKeys(p))) {
            throw std::runtime_error("publish refused");
        }
        client.close();
    }

    // Starts a signed-in controller against the fakes and waits for the
    // relay session.
    void startController(FakeKeyServer& keys, FakeRelay& relay)
    {
        PreferencesStore& prefs = rt.prefs ? *rt.prefs : rt.installPrefs();
        prefs.setString(QStringLiteral("device_id"), device);
        prefs.setString(QStringLiteral("profile_id"), profile);
        controller = std::make_unique<AppController>(rt.ctx);
        for (const auto& [kid, key] : relay.responseKeys()) {
            AppControllerTestPeer::relayResponseKeys(*controller).set(kid, key);
        }
        AppControllerTestPeer::setServers(*controller, QString::fromStdString(keys.baseUrl()),
            QString::fromStdString(relay.baseUrl()), QString::fromStdString(relay.wsUrl()));
        rt.drive(controller->init());
        const bool online = spinUntil([&] {
            TestRuntime::drainEvents();
            return controller->relayOnline() && relay.session(device.toStdString()).has_value();
        });
        if (!online) {
            throw std::runtime_error("relay session did not come up");
        }
    }

    // Runs a task on the real event loop while the fake servers answer;
    // a short timer that is due (a back-off, a reconnect step, never a
    // request's time limit) has virtual time jump to it.
    template <class T> T runWithBackoffs(QCoro::Task<T> task)
    {
        auto started = startTask(std::move(task));
        QElapsedTimer real;
        real.start();
        for (int turn = 1; !started.done(); ++turn) {
            if (real.elapsed() > scaledWaitMs(20'000)) {
                throw TaskTimedOut();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            TestRuntime::drainEvents();
            advanceShortTimer(turn);
        }
        return started.take();
    }
    void advanceShortTimer(int turn)
    {
        const auto due = rt.scheduler->nextDueMs();
        if (turn % 3 == 0 && due && *due - rt.nowMs() <= 2'000) {
            rt.advanceMs(std::max<int64_t>(0, *due - rt.nowMs()));
        }
    }
    // Waits for the relay session of this device, letting the relay
    // client's reconnect steps run in virtual time.
    void waitRelayOnline(FakeRelay& relay)
    {
        int turn = 0;
        const bool online = spinUntil(
            [&] {
                TestRuntime::drainEvents();
                advanceShortTimer(++turn);
                return controller->relayOnline() && relay.session(device.toStdString()).has_value();
            },
            20'000);
        if (!online) {
            throw std::runtime_error("relay session did not come up");
        }
    }
    void makeController(FakeKeyServer& keys, FakeRelay& relay)
    {
        controller = std::make_unique<AppController>(rt.ctx);
        for (const auto& [kid, key] : relay.responseKeys()) {
            AppControllerTestPeer::relayResponseKeys(*controller).set(kid, key);
        }
        AppControllerTestPeer::setServers(*controller, QString::fromStdString(keys.baseUrl()),
            QString::fromStdString(relay.baseUrl()), QString::fromStdString(relay.wsUrl()));
    }

    // A fresh install: the account is made through the real registration
    // (new profile, device, published keys), the controller restarts into
    // it and reaches its relay session. The key server tells the relay of
    // the registered device (keys.onDeviceRegistered).
    void createAccountAndStart(FakeKeyServer& keys, FakeRelay& relay, const QString& displayName)
    {
        if (!rt.prefs) {
            rt.installPrefs();
        }
        makeController(keys, relay);
        runWithBackoffs(controller->init());
        bool restarted = false;
        QObject::connect(controller.get(), &AppController::restartRequested, [&restarted] { restarted = true; });
        runWithBackoffs(controller->_createDesktopAccountOnThisComputer(displayName));
        if (!restarted) {
            throw std::runtime_error("no restart after the new account");
        }
        stopController();
        // The saved binding names the loopback servers, which start-up
        // would take for another server than the built-in one.
        rt.prefs->remove(QStringLiteral("server_binding_v1"));
        makeController(keys, relay);
        runWithBackoffs(controller->init());
        device = controller->deviceId().value_or(QString());
        profile = controller->profileId();
        waitRelayOnline(relay);
    }

    // A computer of an existing profile, as after linking: it holds only
    // the profile id and secret; key set-up at start-up registers the device
    // and publishes its keys.
    void startLinked(FakeKeyServer& keys, FakeRelay& relay)
    {
        PreferencesStore& prefs = rt.prefs ? *rt.prefs : rt.installPrefs();
        prefs.setString(QStringLiteral("device_id"), device);
        prefs.setString(QStringLiteral("profile_id"), profile);
        keys.addProfile(profile.toStdString(), kProfileSecretB64);
        runTask(SecureSecrets::create(rt.ctx).setProfileSecretB64(profile, QString::fromLatin1(kProfileSecretB64)));
        makeController(keys, relay);
        runWithBackoffs(controller->init());
        waitRelayOnline(relay);
        const bool published = spinUntil([&] {
            TestRuntime::drainEvents();
            return !keys.published(device.toStdString()).is_null();
        });
        if (!published) {
            throw std::runtime_error("keys were not published");
        }
    }

    void stopController()
    {
        if (controller) {
            runTask(controller->dispose());
            controller.reset();
        }
    }

    // A session manager over the device's own store, for a device without a
    // controller.
    void openManager()
    {
        db = rt.openStore();
        worker = std::make_unique<DecryptWorker>(rt.ctx);
        manager = std::make_unique<RatchetSessionManagerV3>(
            rt.ctx, db->sessions(), switches, DeviceKeys::create(rt.ctx), *worker, noBundles);
    }

    // Opens a ratchet wire sent to this device; answers the payload.
    E2ePayloadV1 open(const QByteArray& wire)
    {
        RatchetSessionManagerV3* m = controller ? AppControllerTestPeer::ratchet(*controller) : manager.get();
        const QByteArray plain = runTask(m->decryptFromWire(device, profile, wire));
        return E2ePayloadV1::decode(plain.trimmed());
    }
};

// The text of a payload's first message event ("" when there is none).
inline QString firstText(const E2ePayloadV1& payload)
{
    if (payload.events.empty()) {
        return {};
    }
    const auto* msg = dynamic_cast<const MsgEventV1*>(payload.events.front().get());
    return msg ? msg->text : QString();
}

inline QByteArray wireOf(const FakeRelay::SentRecord& r)
{
    return b64Decode(r.ciphertextB64).value_or(QByteArray());
}

inline RatchetWireKindV3 kindOf(const FakeRelay::SentRecord& r)
{
    return RatchetWireV3::tryDecode(wireOf(r))->kind;
}

// Waits (up to 15 s) until the device's store holds the event of this
// payload in the conversation; the row, or nothing.
inline std::optional<DbRow> waitForEventRow(TestDevice& d, const QString& convo, const QString& payloadId)
{
    std::optional<DbRow> found;
    spinUntil(
        [&] {
            TestRuntime::drainEvents();
            for (const DbRow& r : runTask(d.controller->db()->events().listEvents(convo, 50))) {
                if (r.text(u"payload_event_id") == payloadId) {
                    found = r;
                    return true;
                }
            }
            return false;
        },
        15000);
    return found;
}

// Whether the relay has seen this device acknowledge this message.
inline bool relayAcked(const FakeRelay& relay, const QString& device, const QString& msgId)
{
    for (const auto& a : relay.acks()) {
        if (a.deviceId == device.toStdString() && a.msgId == msgId.toStdString()) {
            return true;
        }
    }
    return false;
}

} // namespace quorvell::test
