#include "server_config/flag_families.h"

#include "server_config/config_signatures.h"
#include "server_config/rollout.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>

namespace quorvell {

namespace {

// The block object when the family may read it; nullptr for the defaults.
const Json* usableBlock(const Json& document, bool verified, std::string_view name)
{
    if (!verified || !document.is_object()) {
        return nullptr;
    }
    auto it = document.find(name);
    if (it == document.end() || !it->is_object()) {
        return nullptr;
    }
    return &*it;
}

template <class T> struct IntRule {
    const char* key;
    int64_t T::*member;
    int64_t lo;
    int64_t hi;
};

template <class T> struct BoolRule {
    const char* key;
    bool T::*member;
};

// Reads the block's booleans and integers exactly as they were signed, then
// clamps the integers into their ranges.
template <class T>
T readFamily(const Json& block, std::initializer_list<BoolRule<T>> bools, std::initializer_list<IntRule<T>> ints)
{
    T out;
    for (const auto& r : bools) {
        out.*(r.member) = signed_value::readBool(block, r.key);
    }
    for (const auto& r : ints) {
        out.*(r.member) = std::clamp(signed_value::readInt(block, r.key), r.lo, r.hi);
    }
    return out;
}

class Hasher {
public:
    template <class V> Hasher& add(const V& v)
    {
        _h = _h * 31 + std::hash<V>{}(v);
        return *this;
    }
    Hasher& add(const QString& v)
    {
        _h = _h * 31 + qHash(v);
        return *this;
    }
    size_t value() const { return _h; }

private:
    size_t _h = 17;
};

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

QString valueText(const QVariant& v)
{
    if (v.typeId() == QMetaType::Bool) {
        return boolText(v.toBool());
    }
    return v.toString();
}

// "Name({k: v, ...})".
QString mapString(const char* name, const DiagFields& fields)
{
    QString s = QString::fromLatin1(name) + QStringLiteral("({");
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            s += QStringLiteral(", ");
        }
        s += fields[i].first + QStringLiteral(": ") + valueText(fields[i].second);
    }
    return s + QStringLiteral("})");
}

QVariant num(int64_t v)
{
    return QVariant(static_cast<qlonglong>(v));
}

constexpr int64_t kPercentMax = 100;

} // namespace

// ---- TransportFlags ----

const TransportFlags& TransportFlags::defaults()
{
    static const TransportFlags kDefaults;
    return kDefaults;
}

TransportFlags TransportFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "transport");
    if (b == nullptr) {
        return defaults();
    }
    using T = TransportFlags;
    T f = readFamily<T>(
        *b, {{"enabled", &T::enabled}, {"report_enabled", &T::reportEnabled}, {"tor_enabled", &T::torEnabled}}, {});
    f.endpointsVersion = std::max<int64_t>(0, signed_value::readInt(*b, "endpoints_version"));
    return f;
}

DiagFields TransportFlags::toLogFields() const
{
    return {{"enabled", enabled}, {"report", reportEnabled}, {"tor", torEnabled},
        {"endpoints_version", num(endpointsVersion)}};
}

QString TransportFlags::toString() const
{
    return mapString("TransportFlags", toLogFields());
}

size_t TransportFlags::hash() const
{
    return Hasher().add(enabled).add(reportEnabled).add(torEnabled).add(endpointsVersion).value();
}

// ---- ServerAuthFlags ----

const ServerAuthFlags& ServerAuthFlags::defaults()
{
    static const ServerAuthFlags kDefaults;
    return kDefaults;
}

ServerAuthFlags ServerAuthFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "server_auth");
    if (b == nullptr) {
        return defaults();
    }
    using T = ServerAuthFlags;
    T f = readFamily<T>(*b, {}, {{"enforce_share", &T::enforceShare, 0, kPercentMax}});
    const QString kid = toQString(signed_value::readText(*b, "relay_kid"));
    const QString pub = toQString(signed_value::readText(*b, "relay_pub_b64"));
    if (!kid.isEmpty() && !pub.isEmpty()) {
        f.relayKid = kid;
        f.relayPubB64 = pub;
    }
    return f;
}

bool ServerAuthFlags::enforceFor(const QString& deviceId) const
{
    return rolloutEnabled(enforceShare, "server-auth-enforce_share-v1|", deviceId);
}

DiagFields ServerAuthFlags::toLogFields() const
{
    return {{"enforce_share", num(enforceShare)}, {"relay_kid", relayKid}, {"has_relay_pub", !relayPubB64.isEmpty()}};
}

QString ServerAuthFlags::toString() const
{
    return mapString("ServerAuthFlags", toLogFields());
}

size_t ServerAuthFlags::hash() const
{
    return Hasher().add(enforceShare).add(relayKid).add(relayPubB64).value();
}

// ---- PrekeyFlags ----

const PrekeyFlags& PrekeyFlags::defaults()
{
    static const PrekeyFlags kDefaults;
    return kDefaults;
}

PrekeyFlags PrekeyFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "prekeys");
    if (b == nullptr) {
        return defaults();
    }
    using T = PrekeyFlags;
    return readFamily<T>(*b, {},
        {{"otk_hygiene_share", &T::otkHygieneShare, 0, kPercentMax},
            {"spk_rotate_share", &T::spkRotateShare, 0, kPercentMax}, {"spk_rotate_days", &T::spkRotateDays, 1, 90},
            {"legacy_wire_reject_share", &T::legacyWireRejectShare, 0, kPercentMax}});
}

bool PrekeyFlags::_inShare(const QString& field, int64_t percentage, const QString& id)
{
    return rolloutEnabled(percentage, "prekeys-" + field.toStdString() + "-v1|", id);
}

bool PrekeyFlags::otkHygieneFor(const QString& deviceId) const
{
    return _inShare(QStringLiteral("otk_hygiene_share"), otkHygieneShare, deviceId);
}

bool PrekeyFlags::spkRotateFor(const QString& deviceId) const
{
    return _inShare(QStringLiteral("spk_rotate_share"), spkRotateShare, deviceId);
}

DiagFields PrekeyFlags::toLogFields() const
{
    return {{"otk_hygiene_share", num(otkHygieneShare)}, {"spk_rotate_share", num(spkRotateShare)},
        {"spk_rotate_days", num(spkRotateDays)}, {"legacy_wire_reject_share", num(legacyWireRejectShare)}};
}

QString PrekeyFlags::toString() const
{
    return mapString("PrekeyFlags", toLogFields());
}

size_t PrekeyFlags::hash() const
{
    return Hasher().add(otkHygieneShare).add(spkRotateShare).add(spkRotateDays).add(legacyWireRejectShare).value();
}

int64_t otkTopUpCount(std::optional<int64_t> remaining)
{
    if (!remaining) {
        return 20;
    }
    if (*remaining >= 20) {
        return 0;
    }
    return std::clamp<int64_t>(100 - *remaining, 0, 100);
}

// ---- StickerFlags ----

const StickerFlags& StickerFlags::defaults()
{
    static const StickerFlags kDefaults;
    return kDefaults;
}

StickerFlags StickerFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "stickers");
    if (b == nullptr) {
        return defaults();
    }
    using T = StickerFlags;
    return readFamily<T>(*b, {{"public_search_enabled", &T::publicSearchEnabled}},
        {{"pack_access_percent", &T::packAccessPercent, 0, kPercentMax},
            {"public_publish_percent", &T::publicPublishPercent, 0, kPercentMax}});
}

bool StickerFlags::inRollout(int64_t percentage, const QString& id)
{
    return rolloutEnabled(percentage, "stickers-pack_access_percent-v1|", id);
}

bool StickerFlags::packAccessFor(const QString& deviceId) const
{
    return inRollout(packAccessPercent, deviceId);
}

DiagFields StickerFlags::toLogFields() const
{
    return {{"pack_access_pct", num(packAccessPercent)}, {"public_publish_pct", num(publicPublishPercent)},
        {"public_search", publicSearchEnabled}};
}

QString StickerFlags::toString() const
{
    return mapString("StickerFlags", toLogFields());
}

size_t StickerFlags::hash() const
{
    return Hasher().add(packAccessPercent).add(publicPublishPercent).add(publicSearchEnabled).value();
}

// ---- MediaFlags ----

const MediaFlags& MediaFlags::defaults()
{
    static const MediaFlags kDefaults;
    return kDefaults;
}

MediaFlags MediaFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "media");
    if (b == nullptr) {
        return defaults();
    }
    using T = MediaFlags;
    return readFamily<T>(*b, {}, {{"resumable_upload_share", &T::resumableUploadShare, 0, kPercentMax}});
}

bool MediaFlags::resumableUploadFor(const QString& deviceId) const
{
    return rolloutEnabled(resumableUploadShare, "media-resumable_upload-v1|", deviceId);
}

DiagFields MediaFlags::toLogFields() const
{
    return {{"resumable_upload_share", num(resumableUploadShare)}};
}

QString MediaFlags::toString() const
{
    return mapString("MediaFlags", toLogFields());
}

size_t MediaFlags::hash() const
{
    return Hasher().add(resumableUploadShare).value();
}

// ---- PrivacyFlags ----

const PrivacyFlags& PrivacyFlags::defaults()
{
    static const PrivacyFlags kDefaults;
    return kDefaults;
}

PrivacyFlags PrivacyFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "privacy");
    if (b == nullptr) {
        return defaults();
    }
    using T = PrivacyFlags;
    return readFamily<T>(*b, {}, {{"pad_send_share", &T::padSendShare, 0, kPercentMax}});
}

bool PrivacyFlags::padAllowedFor(const QString& profileId) const
{
    return rolloutEnabled(padSendShare, "privacy-pad_send_share-v1|", profileId);
}

DiagFields PrivacyFlags::toLogFields() const
{
    return {{"pad_send_share", num(padSendShare)}};
}

QString PrivacyFlags::toString() const
{
    return mapString("PrivacyFlags", toLogFields());
}

size_t PrivacyFlags::hash() const
{
    return Hasher().add(padSendShare).value();
}

// ---- DisappearingFlags ----

const DisappearingFlags& DisappearingFlags::defaults()
{
    static const DisappearingFlags kDefaults;
    return kDefaults;
}

DisappearingFlags DisappearingFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "disappearing");
    if (b == nullptr) {
        return defaults();
    }
    using T = DisappearingFlags;
    return readFamily<T>(*b, {{"send_enabled", &T::sendEnabled}, {"expire_enabled", &T::expireEnabled}},
        {{"send_share", &T::sendShare, 0, kPercentMax}, {"min_build", &T::minBuild, 0, 100'000'000},
            {"custom_max_s", &T::customMaxS, 30, 31'536'000}});
}

namespace {
constexpr const char* kDisappearingPrefix = "disappearing-send_share-v1|";
constexpr const char* kCallsPrefix = "calls-e2ee_create_percent-v1|";
} // namespace

bool DisappearingFlags::sendAllowedFor(const QString& profileId) const
{
    return sendEnabled && rolloutEnabled(sendShare, kDisappearingPrefix, profileId);
}

int DisappearingFlags::rolloutBucket(const QString& id)
{
    return rolloutBucketFor(kDisappearingPrefix, id);
}

DiagFields DisappearingFlags::toLogFields() const
{
    return {{"send_enabled", sendEnabled}, {"send_share", num(sendShare)}, {"expire_enabled", expireEnabled},
        {"min_build", num(minBuild)}, {"custom_max_s", num(customMaxS)}};
}

QString DisappearingFlags::toString() const
{
    return QStringLiteral("DisappearingFlags(send=%1/%2%, expire=%3, minBuild=%4, customMax=%5)")
        .arg(boolText(sendEnabled))
        .arg(sendShare)
        .arg(boolText(expireEnabled))
        .arg(minBuild)
        .arg(customMaxS);
}

size_t DisappearingFlags::hash() const
{
    return Hasher().add(sendEnabled).add(sendShare).add(expireEnabled).add(minBuild).add(customMaxS).value();
}

// ---- CallFlags ----

const CallFlags& CallFlags::defaults()
{
    static const CallFlags kDefaults;
    return kDefaults;
}

CallFlags CallFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "calls");
    if (b == nullptr) {
        return defaults();
    }
    using T = CallFlags;
    return readFamily<T>(*b,
        {{"group_calls_enabled", &T::groupCallsEnabled}, {"e2ee_required", &T::e2eeRequired},
            {"join_ratchet", &T::joinRatchet}},
        {{"e2ee_create_percent", &T::e2eeCreatePercent, 0, kPercentMax},
            {"max_participants_e2ee", &T::maxParticipantsE2ee, 2, 50},
            {"key_switch_delay_ms", &T::keySwitchDelayMs, 500, 5000}});
}

bool CallFlags::e2eeCreateFor(const QString& deviceId) const
{
    return e2eeRequired || rolloutEnabled(e2eeCreatePercent, kCallsPrefix, deviceId);
}

int CallFlags::rolloutBucket(const QString& id)
{
    return rolloutBucketFor(kCallsPrefix, id);
}

CallFlags CallFlags::copyWith(std::optional<bool> required) const
{
    CallFlags c = *this;
    if (required) {
        c.e2eeRequired = *required;
    }
    return c;
}

DiagFields CallFlags::toLogFields() const
{
    return {{"group_calls", groupCallsEnabled}, {"e2ee_create_pct", num(e2eeCreatePercent)},
        {"e2ee_required", e2eeRequired}, {"max_e2ee", num(maxParticipantsE2ee)}, {"switch_ms", num(keySwitchDelayMs)},
        {"join_ratchet", joinRatchet}};
}

QString CallFlags::toString() const
{
    return mapString("CallFlags", toLogFields());
}

size_t CallFlags::hash() const
{
    return Hasher()
        .add(groupCallsEnabled)
        .add(e2eeCreatePercent)
        .add(e2eeRequired)
        .add(maxParticipantsE2ee)
        .add(keySwitchDelayMs)
        .add(joinRatchet)
        .value();
}

// ---- MultideviceFlags ----

const MultideviceFlags& MultideviceFlags::defaults()
{
    static const MultideviceFlags kDefaults;
    return kDefaults;
}

MultideviceFlags MultideviceFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "multidevice");
    if (b == nullptr) {
        return defaults();
    }
    using T = MultideviceFlags;
    return readFamily<T>(*b, {},
        {{"ratchet_jump_mobile", &T::ratchetJumpMobile, 0, 25000},
            {"ratchet_jump_desktop", &T::ratchetJumpDesktop, 0, 25000},
            {"ephemeral_online_only_percent", &T::ephemeralOnlineOnlyPercent, 0, kPercentMax},
            {"companion_warn_days", &T::companionWarnDays, 0, 365},
            {"companion_unlink_days", &T::companionUnlinkDays, 0, 365},
            {"nack_v2_percent", &T::nackV2Percent, 0, kPercentMax},
            {"send_journal_percent", &T::sendJournalPercent, 0, kPercentMax},
            {"device_check_percent", &T::deviceCheckPercent, 0, kPercentMax}});
}

int MultideviceFlags::rolloutBucket(const QString& field, const QString& id)
{
    return rolloutBucketFor("multidevice-" + field.toStdString() + "-v1|", id);
}

bool MultideviceFlags::inRollout(const QString& field, int64_t percentage, const QString& id)
{
    return rolloutEnabled(percentage, "multidevice-" + field.toStdString() + "-v1|", id);
}

bool MultideviceFlags::deviceCheckFor(const QString& deviceId) const
{
    return inRollout(QStringLiteral("device_check_percent"), deviceCheckPercent, deviceId);
}

bool MultideviceFlags::nackV2For(const QString& deviceId) const
{
    return inRollout(QStringLiteral("nack_v2_percent"), nackV2Percent, deviceId);
}

bool MultideviceFlags::ephemeralOnlineOnlyFor(const QString& deviceId) const
{
    return inRollout(QStringLiteral("ephemeral_online_only_percent"), ephemeralOnlineOnlyPercent, deviceId);
}

int64_t MultideviceFlags::ratchetJumpFor() const
{
    if (ratchetJumpDesktop > 0) {
        return std::clamp<int64_t>(ratchetJumpDesktop, 200, 25000);
    }
    return 5000;
}

DiagFields MultideviceFlags::toLogFields() const
{
    return {{"jump_m", num(ratchetJumpMobile)}, {"jump_d", num(ratchetJumpDesktop)},
        {"eph_pct", num(ephemeralOnlineOnlyPercent)}, {"warn_d", num(companionWarnDays)},
        {"unlink_d", num(companionUnlinkDays)}, {"nack2_pct", num(nackV2Percent)},
        {"journal_pct", num(sendJournalPercent)}, {"check_pct", num(deviceCheckPercent)}};
}

QString MultideviceFlags::toString() const
{
    return mapString("MultideviceFlags", toLogFields());
}

size_t MultideviceFlags::hash() const
{
    return Hasher()
        .add(ratchetJumpMobile)
        .add(ratchetJumpDesktop)
        .add(ephemeralOnlineOnlyPercent)
        .add(companionWarnDays)
        .add(companionUnlinkDays)
        .add(nackV2Percent)
        .add(sendJournalPercent)
        .add(deviceCheckPercent)
        .value();
}

// ---- HandshakeFlags ----

const HandshakeFlags& HandshakeFlags::defaults()
{
    static const HandshakeFlags kDefaults;
    return kDefaults;
}

HandshakeFlags HandshakeFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "handshake");
    if (b == nullptr) {
        return defaults();
    }
    using T = HandshakeFlags;
    return readFamily<T>(*b, {{"prekey_until_confirmed_send_enabled", &T::prekeyUntilConfirmedSendEnabled}},
        {{"prekey_until_confirmed_send_percent", &T::prekeyUntilConfirmedSendPercent, 0, kPercentMax}});
}

bool HandshakeFlags::allowsSendFor(const QString& deviceId) const
{
    return prekeyUntilConfirmedSendEnabled
        && rolloutEnabled(prekeyUntilConfirmedSendPercent, "prekey-rollout-v1|", deviceId);
}

DiagFields HandshakeFlags::toLogFields() const
{
    return {{"send", prekeyUntilConfirmedSendEnabled}, {"percent", num(prekeyUntilConfirmedSendPercent)}};
}

QString HandshakeFlags::toString() const
{
    return QStringLiteral("HandshakeFlags(send: %1, percent: %2)")
        .arg(boolText(prekeyUntilConfirmedSendEnabled))
        .arg(prekeyUntilConfirmedSendPercent);
}

size_t HandshakeFlags::hash() const
{
    return Hasher().add(prekeyUntilConfirmedSendEnabled).add(prekeyUntilConfirmedSendPercent).value();
}

// ---- Rooms2Flags ----

const Rooms2Flags& Rooms2Flags::defaults()
{
    static const Rooms2Flags kDefaults;
    return kDefaults;
}

Rooms2Flags Rooms2Flags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "rooms2");
    if (b == nullptr) {
        return defaults();
    }
    using T = Rooms2Flags;
    return readFamily<T>(*b, {{"raw_broadcast_enabled", &T::rawBroadcastEnabled}},
        {{"big_room_members", &T::bigRoomMembers, 0, 100'000},
            {"big_room_min_build", &T::bigRoomMinBuild, 0, 1'073'741'824}});
}

DiagFields Rooms2Flags::toLogFields() const
{
    return {
        {"raw", rawBroadcastEnabled}, {"big_members", num(bigRoomMembers)}, {"big_min_build", num(bigRoomMinBuild)}};
}

QString Rooms2Flags::toString() const
{
    return QStringLiteral("Rooms2Flags(raw: %1, big: %2 from %3)")
        .arg(boolText(rawBroadcastEnabled))
        .arg(bigRoomMembers)
        .arg(bigRoomMinBuild);
}

size_t Rooms2Flags::hash() const
{
    return Hasher().add(rawBroadcastEnabled).add(bigRoomMembers).add(bigRoomMinBuild).value();
}

// ---- RoomFlags ----

const RoomFlags& RoomFlags::defaults()
{
    static const RoomFlags kDefaults;
    return kDefaults;
}

RoomFlags RoomFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "rooms");
    if (b == nullptr) {
        return defaults();
    }
    using T = RoomFlags;
    return readFamily<T>(*b, {{"sender_key_send_enabled", &T::senderKeySendEnabled}}, {});
}

DiagFields RoomFlags::toLogFields() const
{
    return {{"sender_key_send", senderKeySendEnabled}};
}

QString RoomFlags::toString() const
{
    return QStringLiteral("RoomFlags(senderKeySend: %1)").arg(boolText(senderKeySendEnabled));
}

size_t RoomFlags::hash() const
{
    return Hasher().add(senderKeySendEnabled).value();
}

// ---- IdentityFlags ----

const IdentityFlags& IdentityFlags::defaults()
{
    static const IdentityFlags kDefaults;
    return kDefaults;
}

IdentityFlags IdentityFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "identity");
    if (b == nullptr) {
        return defaults();
    }
    using T = IdentityFlags;
    return readFamily<T>(*b, {{"rotation_on_state_loss_enabled", &T::rotationOnStateLossEnabled}}, {});
}

DiagFields IdentityFlags::toLogFields() const
{
    return {{"rotation", rotationOnStateLossEnabled}};
}

QString IdentityFlags::toString() const
{
    return QStringLiteral("IdentityFlags(rotation: %1)").arg(boolText(rotationOnStateLossEnabled));
}

size_t IdentityFlags::hash() const
{
    return Hasher().add(rotationOnStateLossEnabled).value();
}

// ---- ReliabilityFlags ----

const ReliabilityFlags& ReliabilityFlags::defaults()
{
    static const ReliabilityFlags kDefaults;
    return kDefaults;
}

ReliabilityFlags ReliabilityFlags::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "reliability");
    if (b == nullptr) {
        return defaults();
    }
    using T = ReliabilityFlags;
    return readFamily<T>(*b,
        {{"nack_receipts_enabled", &T::nackReceiptsEnabled},
            {"convergence_resend_enabled", &T::convergenceResendEnabled}},
        {});
}

DiagFields ReliabilityFlags::toLogFields() const
{
    return {{"nack", nackReceiptsEnabled}, {"convergence_resend", convergenceResendEnabled}};
}

QString ReliabilityFlags::toString() const
{
    return QStringLiteral("ReliabilityFlags(nack: %1, convergenceResend: %2)")
        .arg(boolText(nackReceiptsEnabled), boolText(convergenceResendEnabled));
}

size_t ReliabilityFlags::hash() const
{
    return Hasher().add(nackReceiptsEnabled).add(convergenceResendEnabled).value();
}

// ---- SupportConfig ----

const SupportConfig& SupportConfig::defaults()
{
    static const SupportConfig kDefaults;
    return kDefaults;
}

SupportConfig SupportConfig::fromConfigResponse(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "support");
    if (b == nullptr) {
        return defaults();
    }
    using T = SupportConfig;
    T f = readFamily<T>(*b, {{"support_enabled", &T::supportEnabled}}, {});
    f.supportPubB64 = toQString(signed_value::readText(*b, "support_pub_b64")).trimmed();
    return f;
}

DiagFields SupportConfig::toLogFields() const
{
    return {{"enabled", supportEnabled}, {"has_key", !supportPubB64.isEmpty()}};
}

QString SupportConfig::toString() const
{
    return QStringLiteral("SupportConfig(enabled: %1, hasKey: %2)")
        .arg(boolText(supportEnabled), boolText(!supportPubB64.isEmpty()));
}

size_t SupportConfig::hash() const
{
    return Hasher().add(supportEnabled).add(supportPubB64).value();
}

// ---- AppUpdateInfo ----

namespace {
std::optional<QString> updateUrlOf(const Json& block)
{
    auto it = block.find("update_url");
    if (it == block.end() || !it->is_string()) {
        return std::nullopt;
    }
    const QString url = toQString(it->get<std::string>()).trimmed();
    if (url.isEmpty()) {
        return std::nullopt;
    }
    return url;
}
} // namespace

AppUpdateInfo AppUpdateInfo::fromSignedConfig(const Json& document, bool verified)
{
    const Json* b = usableBlock(document, verified, "update");
    if (b == nullptr) {
        return {};
    }
    AppUpdateInfo info;
    info.latestBuild = signed_value::readInt(*b, "latest_build");
    // The text rule: a non-text update_url already failed the verification.
    signed_value::readText(*b, "update_url");
    info.updateUrl = updateUrlOf(*b);
    return info;
}

AppUpdateInfo AppUpdateInfo::fromConfigPayload(const Json& block)
{
    AppUpdateInfo info;
    if (!block.is_object()) {
        return info;
    }
    auto it = block.find("latest_build");
    if (it != block.end()) {
        if (it->is_number()) {
            info.latestBuild = signed_value::readInt(block, "latest_build");
        } else {
            bool ok = false;
            const QString text = it->is_string() ? toQString(it->get<std::string>()).trimmed() : QString();
            const qlonglong v = text.toLongLong(&ok, 10);
            info.latestBuild = ok ? v : 0;
        }
    }
    info.updateUrl = updateUrlOf(block);
    return info;
}

QString AppUpdateInfo::toString() const
{
    return QStringLiteral("AppUpdateInfo(latestBuild: %1, hasUrl: %2)")
        .arg(latestBuild)
        .arg(boolText(updateUrl.has_value()));
}

} // namespace quorvell
