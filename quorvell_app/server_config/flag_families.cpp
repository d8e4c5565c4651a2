#include "server_config/flag_families.h"

#include "core/json.h"
#include "server_config/config_signatures.h"
#include "server_config/rollout.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <variant>

namespace quorvell {

namespace {

// One field of a family: its key in the signed block, its name in the log
// fields, and the member it is read into. Integers are clamped into lo..hi; a
// text with logPresence shows in the log only as whether it is set.
template <class T> struct Field {
    const char* key;
    const char* logName;
    std::variant<bool T::*, int64_t T::*, QString T::*> member;
    int64_t lo = 0;
    int64_t hi = 0;
    bool logPresence = false;
};

template <class T> constexpr Field<T> boolField(const char* key, const char* logName, bool T::*member)
{
    return {.key = key, .logName = logName, .member = member};
}

template <class T>
constexpr Field<T> intField(const char* key, const char* logName, int64_t T::*member, int64_t lo, int64_t hi)
{
    return {.key = key, .logName = logName, .member = member, .lo = lo, .hi = hi};
}

template <class T>
constexpr Field<T> textField(const char* key, const char* logName, QString T::*member, bool logPresence = false)
{
    return {.key = key, .logName = logName, .member = member, .logPresence = logPresence};
}

// A family: its record name, its block, its fields (also the order of the log
// fields, the hash and the text form's arguments), its text form and a rule
// that ties read fields together.
template <class T> struct Family {
    const char* typeName = nullptr;
    const char* block = nullptr;
    std::span<const Field<T>> fields;
    // "%1".."%9" take the log values in field order; none: "Name({log: value, ...})".
    const char* textPattern = nullptr;
    void (*finish)(T&) = nullptr;
};

template <class T> constexpr Family<T> kFamily{};

constexpr int64_t kPercentMax = 100;
constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();

// ---- The families ----

using TransportF = TransportFlags;
constexpr Field<TransportF> kTransportFields[] = {
    boolField("enabled", "enabled", &TransportF::enabled),
    boolField("report_enabled", "report", &TransportF::reportEnabled),
    boolField("tor_enabled", "tor", &TransportF::torEnabled),
    intField("endpoints_version", "endpoints_version", &TransportF::endpointsVersion, 0, kNoMax),
};
template <> constexpr Family<TransportF> kFamily<TransportF>{"TransportFlags", "transport", kTransportFields};

using ServerAuthF = ServerAuthFlags;
constexpr Field<ServerAuthF> kServerAuthFields[] = {
    intField("enforce_share", "enforce_share", &ServerAuthF::enforceShare, 0, kPercentMax),
    textField("relay_kid", "relay_kid", &ServerAuthF::relayKid),
    textField("relay_pub_b64", "has_relay_pub", &ServerAuthF::relayPubB64, true),
};
// The relay key is usable only with its id.
void keepRelayKeyPair(ServerAuthF& f)
{
    if (f.relayKid.isEmpty() || f.relayPubB64.isEmpty()) {
        f.relayKid.clear();
        f.relayPubB64.clear();
    }
}
template <>
constexpr Family<ServerAuthF> kFamily<ServerAuthF>{
    "ServerAuthFlags", "server_auth", kServerAuthFields, nullptr, keepRelayKeyPair};

using PrekeyF = PrekeyFlags;
constexpr Field<PrekeyF> kPrekeyFields[] = {
    intField("otk_hygiene_share", "otk_hygiene_share", &PrekeyF::otkHygieneShare, 0, kPercentMax),
    intField("spk_rotate_share", "spk_rotate_share", &PrekeyF::spkRotateShare, 0, kPercentMax),
    intField("spk_rotate_days", "spk_rotate_days", &PrekeyF::spkRotateDays, 1, 90),
    intField("legacy_wire_reject_share", "legacy_wire_reject_share", &PrekeyF::legacyWireRejectShare, 0, kPercentMax),
};
template <> constexpr Family<PrekeyF> kFamily<PrekeyF>{"PrekeyFlags", "prekeys", kPrekeyFields};

using StickerF = StickerFlags;
constexpr Field<StickerF> kStickerFields[] = {
    intField("pack_access_percent", "pack_access_pct", &StickerF::packAccessPercent, 0, kPercentMax),
    intField("public_publish_percent", "public_publish_pct", &StickerF::publicPublishPercent, 0, kPercentMax),
    boolField("public_search_enabled", "public_search", &StickerF::publicSearchEnabled),
};
template <> constexpr Family<StickerF> kFamily<StickerF>{"StickerFlags", "stickers", kStickerFields};

using MediaF = MediaFlags;
constexpr Field<MediaF> kMediaFields[] = {
    intField("resumable_upload_share", "resumable_upload_share", &MediaF::resumableUploadShare, 0, kPercentMax),
};
template <> constexpr Family<MediaF> kFamily<MediaF>{"MediaFlags", "media", kMediaFields};

using PrivacyF = PrivacyFlags;
constexpr Field<PrivacyF> kPrivacyFields[] = {
    intField("pad_send_share", "pad_send_share", &PrivacyF::padSendShare, 0, kPercentMax),
};
template <> constexpr Family<PrivacyF> kFamily<PrivacyF>{"PrivacyFlags", "privacy", kPrivacyFields};

using DisappearingF = DisappearingFlags;
constexpr Field<DisappearingF> kDisappearingFields[] = {
    boolField("send_enabled", "send_enabled", &DisappearingF::sendEnabled),
    intField("send_share", "send_share", &DisappearingF::sendShare, 0, kPercentMax),
    boolField("expire_enabled", "expire_enabled", &DisappearingF::expireEnabled),
    intField("min_build", "min_build", &DisappearingF::minBuild, 0, 100'000'000),
    intField("custom_max_s", "custom_max_s", &DisappearingF::customMaxS, 30, 31'536'000),
};
template <>
constexpr Family<DisappearingF> kFamily<DisappearingF>{"DisappearingFlags", "disappearing", kDisappearingFields,
    "DisappearingFlags(send=%1/%2%, expire=%3, minBuild=%4, customMax=%5)"};

using CallF = CallFlags;
constexpr Field<CallF> kCallFields[] = {
    boolField("group_calls_enabled", "group_calls", &CallF::groupCallsEnabled),
    intField("e2ee_create_percent", "e2ee_create_pct", &CallF::e2eeCreatePercent, 0, kPercentMax),
    boolField("e2ee_required", "e2ee_required", &CallF::e2eeRequired),
    intField("max_participants_e2ee", "max_e2ee", &CallF::maxParticipantsE2ee, 2, 50),
    intField("key_switch_delay_ms", "switch_ms", &CallF::keySwitchDelayMs, 500, 5000),
    boolField("join_ratchet", "join_ratchet", &CallF::joinRatchet),
};
template <> constexpr Family<CallF> kFamily<CallF>{"CallFlags", "calls", kCallFields};

using MultideviceF = MultideviceFlags;
constexpr Field<MultideviceF> kMultideviceFields[] = {
    intField("ratchet_jump_mobile", "jump_m", &MultideviceF::ratchetJumpMobile, 0, 25000),
    intField("ratchet_jump_desktop", "jump_d", &MultideviceF::ratchetJumpDesktop, 0, 25000),
    intField("ephemeral_online_only_percent", "eph_pct", &MultideviceF::ephemeralOnlineOnlyPercent, 0, kPercentMax),
    intField("companion_warn_days", "warn_d", &MultideviceF::companionWarnDays, 0, 365),
    intField("companion_unlink_days", "unlink_d", &MultideviceF::companionUnlinkDays, 0, 365),
    intField("nack_v2_percent", "nack2_pct", &MultideviceF::nackV2Percent, 0, kPercentMax),
    intField("send_journal_percent", "journal_pct", &MultideviceF::sendJournalPercent, 0, kPercentMax),
    intField("device_check_percent", "check_pct", &MultideviceF::deviceCheckPercent, 0, kPercentMax),
};
template <> constexpr Family<MultideviceF> kFamily<MultideviceF>{"MultideviceFlags", "multidevice", kMultideviceFields};

using HandshakeF = HandshakeFlags;
constexpr Field<HandshakeF> kHandshakeFields[] = {
    boolField("prekey_until_confirmed_send_enabled", "send", &HandshakeF::prekeyUntilConfirmedSendEnabled),
    intField(
        "prekey_until_confirmed_send_percent", "percent", &HandshakeF::prekeyUntilConfirmedSendPercent, 0, kPercentMax),
};
template <>
constexpr Family<HandshakeF> kFamily<HandshakeF>{
    "HandshakeFlags", "handshake", kHandshakeFields, "HandshakeFlags(send: %1, percent: %2)"};

using Rooms2F = Rooms2Flags;
constexpr Field<Rooms2F> kRooms2Fields[] = {
    boolField("raw_broadcast_enabled", "raw", &Rooms2F::rawBroadcastEnabled),
    intField("big_room_members", "big_members", &Rooms2F::bigRoomMembers, 0, 100'000),
    intField("big_room_min_build", "big_min_build", &Rooms2F::bigRoomMinBuild, 0, 1'073'741'824),
};
template <>
constexpr Family<Rooms2F> kFamily<Rooms2F>{
    "Rooms2Flags", "rooms2", kRooms2Fields, "Rooms2Flags(raw: %1, big: %2 from %3)"};

using RoomF = RoomFlags;
constexpr Field<RoomF> kRoomFields[] = {
    boolField("sender_key_send_enabled", "sender_key_send", &RoomF::senderKeySendEnabled),
};
template <> constexpr Family<RoomF> kFamily<RoomF>{"RoomFlags", "rooms", kRoomFields, "RoomFlags(senderKeySend: %1)"};

using IdentityF = IdentityFlags;
constexpr Field<IdentityF> kIdentityFields[] = {
    boolField("rotation_on_state_loss_enabled", "rotation", &IdentityF::rotationOnStateLossEnabled),
};
template <>
constexpr Family<IdentityF> kFamily<IdentityF>{
    "IdentityFlags", "identity", kIdentityFields, "IdentityFlags(rotation: %1)"};

using ReliabilityF = ReliabilityFlags;
constexpr Field<ReliabilityF> kReliabilityFields[] = {
    boolField("nack_receipts_enabled", "nack", &ReliabilityF::nackReceiptsEnabled),
    boolField("convergence_resend_enabled", "convergence_resend", &ReliabilityF::convergenceResendEnabled),
};
template <>
constexpr Family<ReliabilityF> kFamily<ReliabilityF>{
    "ReliabilityFlags", "reliability", kReliabilityFields, "ReliabilityFlags(nack: %1, convergenceResend: %2)"};

using SupportF = SupportConfig;
constexpr Field<SupportF> kSupportFields[] = {
    boolField("support_enabled", "enabled", &SupportF::supportEnabled),
    textField("support_pub_b64", "has_key", &SupportF::supportPubB64, true),
};
void trimSupportKey(SupportF& f)
{
    f.supportPubB64 = f.supportPubB64.trimmed();
}
template <>
constexpr Family<SupportF> kFamily<SupportF>{
    "SupportConfig", "support", kSupportFields, "SupportConfig(enabled: %1, hasKey: %2)", trimSupportKey};

// ---- Reading, log fields, text form and hash over a family's table ----

// Whether a family has fields of that kind. The reader writes only the kinds
// its family has: the compiler can't see that the table holds no member
// pointer of another kind and warns about a value written past a small record.
template <class T, class M>
constexpr bool kHasKind = std::ranges::any_of(
    kFamily<T>.fields, [](const Field<T>& f) { return std::holds_alternative<M T::*>(f.member); });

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

// The pattern with "%1".."%9" replaced in one pass (a value holding "%2" stays
// as it is); any other "%" is kept.
QString patternString(const char* pattern, const DiagFields& fields)
{
    const QString p = QString::fromLatin1(pattern);
    QString s;
    for (qsizetype i = 0; i < p.size(); ++i) {
        const QChar c = p.at(i);
        if (c == QLatin1Char('%') && i + 1 < p.size() && p.at(i + 1) >= QLatin1Char('1')
            && p.at(i + 1) <= QLatin1Char('9')) {
            const auto n = static_cast<size_t>(p.at(i + 1).unicode() - '1');
            if (n < fields.size()) {
                s += valueText(fields[n].second);
            }
            ++i;
            continue;
        }
        s += c;
    }
    return s;
}

} // namespace

template <class T> const T& FlagFamily<T>::defaults()
{
    static const T kDefaults;
    return kDefaults;
}

template <class T> T FlagFamily<T>::fromConfigResponse(const Json& document, bool verified)
{
    const Family<T>& family = kFamily<T>;
    const Json* b = usableBlock(document, verified, family.block);
    if (b == nullptr) {
        return defaults();
    }
    T out;
    for (const Field<T>& f : family.fields) {
        if constexpr (kHasKind<T, bool>) {
            if (const auto* flag = std::get_if<bool T::*>(&f.member)) {
                out.*(*flag) = signed_value::readBool(*b, f.key);
            }
        }
        if constexpr (kHasKind<T, int64_t>) {
            if (const auto* number = std::get_if<int64_t T::*>(&f.member)) {
                out.*(*number) = std::clamp(signed_value::readInt(*b, f.key), f.lo, f.hi);
            }
        }
        if constexpr (kHasKind<T, QString>) {
            if (const auto* text = std::get_if<QString T::*>(&f.member)) {
                out.*(*text) = toQString(signed_value::readText(*b, f.key));
            }
        }
    }
    if (family.finish != nullptr) {
        family.finish(out);
    }
    return out;
}

template <class T> DiagFields FlagFamily<T>::toLogFields() const
{
    const T& self = static_cast<const T&>(*this);
    DiagFields out;
    for (const Field<T>& f : kFamily<T>.fields) {
        QVariant v;
        if (const auto* flag = std::get_if<bool T::*>(&f.member)) {
            v = self.*(*flag);
        } else if (const auto* number = std::get_if<int64_t T::*>(&f.member)) {
            v = static_cast<qlonglong>(self.*(*number));
        } else if (const auto* text = std::get_if<QString T::*>(&f.member)) {
            v = f.logPresence ? QVariant(!(self.*(*text)).isEmpty()) : QVariant(self.*(*text));
        }
        out.emplace_back(QString::fromLatin1(f.logName), std::move(v));
    }
    return out;
}

template <class T> QString FlagFamily<T>::toString() const
{
    const Family<T>& family = kFamily<T>;
    return family.textPattern != nullptr ? patternString(family.textPattern, toLogFields())
                                         : mapString(family.typeName, toLogFields());
}

template <class T> size_t FlagFamily<T>::hash() const
{
    const T& self = static_cast<const T&>(*this);
    Hasher h;
    for (const Field<T>& f : kFamily<T>.fields) {
        std::visit([&](auto member) { h.add(self.*member); }, f.member);
    }
    return h.value();
}

template struct FlagFamily<TransportFlags>;
template struct FlagFamily<ServerAuthFlags>;
template struct FlagFamily<PrekeyFlags>;
template struct FlagFamily<StickerFlags>;
template struct FlagFamily<MediaFlags>;
template struct FlagFamily<PrivacyFlags>;
template struct FlagFamily<DisappearingFlags>;
template struct FlagFamily<CallFlags>;
template struct FlagFamily<MultideviceFlags>;
template struct FlagFamily<HandshakeFlags>;
template struct FlagFamily<Rooms2Flags>;
template struct FlagFamily<RoomFlags>;
template struct FlagFamily<IdentityFlags>;
template struct FlagFamily<ReliabilityFlags>;
template struct FlagFamily<SupportConfig>;

// ---- Family accessors ----

namespace {
constexpr const char* kDisappearingPrefix = "disappearing-send_share-v1|";
constexpr const char* kCallsPrefix = "calls-e2ee_create_percent-v1|";
} // namespace

bool ServerAuthFlags::enforceFor(const QString& deviceId) const
{
    return rolloutEnabled(enforceShare, "server-auth-enforce_share-v1|", deviceId);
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

bool StickerFlags::inRollout(int64_t percentage, const QString& id)
{
    return rolloutEnabled(percentage, "stickers-pack_access_percent-v1|", id);
}

bool StickerFlags::packAccessFor(const QString& deviceId) const
{
    return inRollout(packAccessPercent, deviceId);
}

bool MediaFlags::resumableUploadFor(const QString& deviceId) const
{
    return rolloutEnabled(resumableUploadShare, "media-resumable_upload-v1|", deviceId);
}

bool PrivacyFlags::padAllowedFor(const QString& profileId) const
{
    return rolloutEnabled(padSendShare, "privacy-pad_send_share-v1|", profileId);
}

bool DisappearingFlags::sendAllowedFor(const QString& profileId) const
{
    return sendEnabled && rolloutEnabled(sendShare, kDisappearingPrefix, profileId);
}

int DisappearingFlags::rolloutBucket(const QString& id)
{
    return rolloutBucketFor(kDisappearingPrefix, id);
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

bool HandshakeFlags::allowsSendFor(const QString& deviceId) const
{
    return prekeyUntilConfirmedSendEnabled
        && rolloutEnabled(prekeyUntilConfirmedSendPercent, "prekey-rollout-v1|", deviceId);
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
