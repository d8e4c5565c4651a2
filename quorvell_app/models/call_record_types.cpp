#include "models/call_record_types.h"

#include <array>
#include <utility>

namespace quorvell {

namespace {
template <class E, size_t N> QString textOf(const std::array<std::pair<E, const char*>, N>& table, E v)
{
    for (const auto& [e, text] : table) {
        if (e == v) {
            return QString::fromLatin1(text);
        }
    }
    return QString::fromLatin1(table[0].second);
}

template <class E, size_t N> E fromValue(const std::array<std::pair<E, const char*>, N>& table, const QString& value)
{
    const QString v = value.trimmed().toLower();
    for (const auto& [e, text] : table) {
        if (v == QLatin1String(text)) {
            return e;
        }
    }
    return table[0].first;
}

constexpr std::array<std::pair<CallRecordDirection, const char*>, 2> kDirections{{
    {CallRecordDirection::outgoing, "outgoing"},
    {CallRecordDirection::incoming, "incoming"},
}};
constexpr std::array<std::pair<CallRecordScope, const char*>, 3> kScopes{{
    {CallRecordScope::oneToOne, "one_to_one"},
    {CallRecordScope::room, "room"},
    {CallRecordScope::group, "group"},
}};
constexpr std::array<std::pair<CallRecordMediaType, const char*>, 4> kMediaTypes{{
    {CallRecordMediaType::audio, "audio"},
    {CallRecordMediaType::video, "video"},
    {CallRecordMediaType::audioVideo, "audio_video"},
    {CallRecordMediaType::screenShare, "screen_share"},
}};
constexpr std::array<std::pair<CallRecordResult, const char*>, 7> kResults{{
    {CallRecordResult::completed, "completed"},
    {CallRecordResult::missed, "missed"},
    {CallRecordResult::declined, "declined"},
    {CallRecordResult::busy, "busy"},
    {CallRecordResult::failed, "failed"},
    {CallRecordResult::canceled, "canceled"},
    {CallRecordResult::ongoing, "ongoing"},
}};
constexpr std::array<std::pair<CallFailureCode, const char*>, 10> kFailureCodes{{
    {CallFailureCode::serviceUnavailable, "serviceUnavailable"},
    {CallFailureCode::alreadyInProgress, "alreadyInProgress"},
    {CallFailureCode::iceConfigUnavailable, "iceConfigUnavailable"},
    {CallFailureCode::permissionDenied, "permissionDenied"},
    {CallFailureCode::invalidRemoteOffer, "invalidRemoteOffer"},
    {CallFailureCode::invalidRemoteAnswer, "invalidRemoteAnswer"},
    {CallFailureCode::localOfferUnavailable, "localOfferUnavailable"},
    {CallFailureCode::signalingConflict, "signalingConflict"},
    {CallFailureCode::connectionInterrupted, "connectionInterrupted"},
    {CallFailureCode::generic, "generic"},
}};
} // namespace

QString toText(CallRecordDirection v)
{
    return textOf(kDirections, v);
}
QString toText(CallRecordScope v)
{
    return textOf(kScopes, v);
}
QString toText(CallRecordMediaType v)
{
    return textOf(kMediaTypes, v);
}
QString toText(CallRecordResult v)
{
    return textOf(kResults, v);
}
QString toText(CallFailureCode v)
{
    return textOf(kFailureCodes, v);
}

CallRecordDirection callRecordDirectionFromValue(const QString& value)
{
    return fromValue(kDirections, value);
}
CallRecordScope callRecordScopeFromValue(const QString& value)
{
    return fromValue(kScopes, value);
}
CallRecordMediaType callRecordMediaTypeFromValue(const QString& value)
{
    return fromValue(kMediaTypes, value);
}
CallRecordResult callRecordResultFromValue(const QString& value)
{
    return fromValue(kResults, value);
}

std::optional<CallFailureCode> parseCallFailureCode(const std::optional<QString>& value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString v = value->trimmed();
    if (v.isEmpty()) {
        return std::nullopt;
    }
    for (const auto& [code, name] : kFailureCodes) {
        if (v == QLatin1String(name)) {
            return code;
        }
    }
    return std::nullopt;
}

} // namespace quorvell
