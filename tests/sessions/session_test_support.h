#pragma once

// Two devices that talk through their session managers: each its own
// runtime (virtual time, in-memory keychain), its own SQLCipher store in a
// temporary folder, its own device keys and decrypt worker, and one bundle
// source standing in for the key server.

#include "core/base64.h"
#include "ratchet/decrypt_worker.h"
#include "ratchet/wire_v3.h"
#include "security/device_keys.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_sessions.h"
#include "support/test_runtime.h"

#include <deque>
#include <map>

namespace quorvell::test {

// The key server's published bundles: one entry per device, each fetch
// handing out the next unused one-time prekey of the device.
class TestBundleSource : public KeyBundleSource {
public:
    struct Published {
        Json entry;
        std::deque<Json> oneTimePrekeys;
    };
    QCoro::Task<std::vector<Json>> fetchBundle(QString profileId) override
    {
        ++fetches;
        std::vector<Json> out;
        for (auto& [device, p] : devices[profileId]) {
            Json e = p.entry;
            if (!p.oneTimePrekeys.empty()) {
                e["one_time_prekey"] = p.oneTimePrekeys.front();
                p.oneTimePrekeys.pop_front();
            }
            out.push_back(std::move(e));
        }
        co_return out;
    }
    // Publishes a device's bundle as the key server lists it, replacing any
    // earlier one of the device.
    void publish(const QString& profileId, const QString& deviceId, const DeviceKeyBundleV1& b)
    {
        Published p;
        p.entry = Json::object();
        p.entry["device_id"] = deviceId.toStdString();
        p.entry["identity_key_pub_b64"] = b.identityKeyPubB64.toStdString();
        p.entry["signed_prekey_pub_b64"] = b.signedPrekeyPubB64.toStdString();
        p.entry["signed_prekey_sig_b64"] = b.signedPrekeySigB64.toStdString();
        p.entry["signed_prekey_id"] = b.signedPrekeyId;
        for (const auto& o : b.oneTimePrekeys) {
            p.oneTimePrekeys.push_back(o);
        }
        devices[profileId][deviceId] = std::move(p);
    }
    // profile id -> device id -> published keys
    std::map<QString, std::map<QString, Published>> devices;
    int fetches = 0;
};

struct Device {
    QString deviceId;
    QString profileId;
    TestRuntime rt;
    std::unique_ptr<AppDb> db;
    DeviceKeys keys;
    // The switches a configuration would set; the managers read them.
    RatchetSessionSwitches switches;
    std::unique_ptr<DecryptWorker> worker;
    std::unique_ptr<RatchetSessionManagerV3> mgr;
    TestBundleSource& bundles;
    QStringList journal; // what the inbound-journal hook wrote

    Device(QString device, QString profile, TestBundleSource& source)
        : deviceId(std::move(device))
        , profileId(std::move(profile))
        , keys(DeviceKeys::create(rt.ctx))
        , bundles(source)
    {
        db = rt.openStore();
        worker = std::make_unique<DecryptWorker>(rt.ctx);
        mgr = std::make_unique<RatchetSessionManagerV3>(rt.ctx, db->sessions(), switches, keys, *worker, bundles);
    }
    ~Device()
    {
        mgr.reset();
        worker.reset();
        if (db) {
            runTask(db->close());
        }
    }

    // Makes the device's keys and publishes its bundle with `otks` one-time
    // prekeys.
    void publish(int otks = 4)
    {
        bundles.publish(profileId, deviceId, runTask(keys.createOrLoadAndAllocateOtk(otks, deviceId, profileId)));
    }

    // Records the other device's identity as a contact device (what a bundle
    // fetch of this device would have done).
    void know(const Device& other)
    {
        const Json& e = bundles.devices[other.profileId][other.deviceId].entry;
        runTask(db->contacts().contactDeviceUpsert(
            {other.profileId, other.deviceId, QString::fromStdString(e["identity_key_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_sig_b64"].get<std::string>())}));
    }

    QByteArray sendTo(const Device& peer, const QByteArray& text, bool forceSpkOnly = false)
    {
        return runTask(mgr->encryptToPeer(forceSpkOnly, peer.deviceId, peer.profileId, text, deviceId, profileId));
    }

    QByteArray receive(const QByteArray& wire)
    {
        return runTask(mgr->decryptFromWire(
            deviceId, profileId, wire, [this](const QByteArray& plaintext, const QString& from, AppDb::Txn&) {
                journal << from + QLatin1Char(':') + QString::fromUtf8(plaintext);
            }));
    }

    std::optional<SessionV3Row> session(const Device& peer)
    {
        return runTask(db->sessions().sessionV3Get(peer.deviceId));
    }

    // Closes the store and the manager and opens them again, as after a restart.
    void restart()
    {
        mgr.reset();
        worker.reset();
        runTask(db->close());
        db.reset();
        db = rt.openStore();
        worker = std::make_unique<DecryptWorker>(rt.ctx);
        mgr = std::make_unique<RatchetSessionManagerV3>(rt.ctx, db->sessions(), switches, keys, *worker, bundles);
    }
};

inline RatchetWireDecodedV3 decodeWire(const QByteArray& wire)
{
    return *RatchetWireV3::tryDecode(wire);
}

inline std::string headerString(const QByteArray& wire, const char* key)
{
    const auto d = decodeWire(wire);
    const auto it = d.header.find(key);
    return it != d.header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace quorvell::test
