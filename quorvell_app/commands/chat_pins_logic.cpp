#include "commands/chat_pins_logic.h"

#include "core/json.h"
#include "messaging/command_text.h"

#include <QCryptographicHash>
#include <QSet>

#include <algorithm>

namespace quorvell {

namespace {

// The text rule of a stored or sent pin field: a present non-text refuses.
std::optional<QString> pinText(const Json& object, const char* key, bool& refused)
{
    const Json* value = json::member(object, key);
    if (!value || value->is_null()) {
        return QString();
    }
    if (!value->is_string()) {
        refused = true;
        return std::nullopt;
    }
    return QString::fromStdString(value->get<std::string>()).trimmed();
}

int64_t pinTime(const Json& object)
{
    const Json* value = json::member(object, "pinnedAtMs");
    if (!value) {
        return 0;
    }
    if (const std::optional<int64_t> n = json::truncatedInt(*value)) {
        return *n;
    }
    if (value->is_string()) {
        bool ok = false;
        const qlonglong n = QString::fromStdString(value->get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

void newestFirst(std::vector<PinnedRef>& pins)
{
    std::stable_sort(
        pins.begin(), pins.end(), [](const PinnedRef& a, const PinnedRef& b) { return a.pinnedAtMs > b.pinnedAtMs; });
    if (pins.size() > static_cast<size_t>(kChatPinsLimit)) {
        pins.resize(kChatPinsLimit);
    }
}

} // namespace

QString buildPinSyncCommand(const std::vector<PinnedRef>& pins, const QString& convoId, int64_t rev)
{
    Json object = Json::object();
    object["v"] = 1;
    if (rev > 0) {
        object["rev"] = rev;
    }
    const QString convo = convoId.trimmed();
    if (!convo.isEmpty()) {
        object["convo"] = convo.toStdString();
    }
    Json list = Json::array();
    for (const PinnedRef& pin : pins) {
        const QString id = pin.eventId.trimmed();
        if (id.isEmpty()) {
            continue;
        }
        Json entry = Json::object();
        entry["eventId"] = id.toStdString();
        const QString preview = pin.previewText.trimmed();
        if (!preview.isEmpty()) {
            entry["previewText"] = preview.toStdString();
        }
        entry["pinnedAtMs"] = pin.pinnedAtMs;
        list.push_back(std::move(entry));
    }
    object["pins"] = std::move(list);
    return encodeCommandPayload(commandprefix::kPinSync, object);
}

std::optional<PinSyncCommand> parsePinSyncCommand(QStringView text)
{
    const std::optional<Json> object = decodeCommandPayload(text, commandprefix::kPinSync, LeadingSpace::skipped);
    if (!object) {
        return std::nullopt;
    }
    PinSyncCommand command;
    if (const Json* rev = json::member(*object, "rev")) {
        command.rev = json::truncatedInt(*rev).value_or(0);
    }
    if (const Json* convo = json::member(*object, "convo")) {
        if (!convo->is_string() && !convo->is_null()) {
            return std::nullopt;
        }
        if (convo->is_string()) {
            command.convo = QString::fromStdString(convo->get<std::string>()).trimmed();
        }
    }
    if (const Json* pins = json::member(*object, "pins")) {
        if (!pins->is_array()) {
            return std::nullopt;
        }
        for (const Json& entry : *pins) {
            if (!entry.is_object()) {
                continue;
            }
            bool refused = false;
            const std::optional<QString> id = pinText(entry, "eventId", refused);
            const std::optional<QString> preview = pinText(entry, "previewText", refused);
            if (refused) {
                return std::nullopt;
            }
            if (id->isEmpty()) {
                continue;
            }
            command.pins.push_back(PinnedRef{*id, *preview, pinTime(entry)});
        }
    }
    return command;
}

QString encodeStoredChatPins(const std::vector<PinnedRef>& pins)
{
    Json list = Json::array();
    for (size_t i = 0; i < pins.size() && i < static_cast<size_t>(kChatPinsLimit); ++i) {
        Json entry = Json::object();
        entry["eventId"] = pins[i].eventId.toStdString();
        entry["previewText"] = pins[i].previewText.toStdString();
        entry["pinnedAtMs"] = pins[i].pinnedAtMs;
        list.push_back(std::move(entry));
    }
    return QString::fromStdString(dumpJson(list));
}

std::vector<PinnedRef> decodeStoredChatPins(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty()) {
        return {};
    }
    const std::optional<Json> list = parseJson(text->toUtf8());
    if (!list || !list->is_array()) {
        return {};
    }
    std::vector<PinnedRef> pins;
    QSet<QString> seen;
    for (const Json& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        bool refused = false;
        const std::optional<QString> id = pinText(entry, "eventId", refused);
        const std::optional<QString> preview = pinText(entry, "previewText", refused);
        if (refused) {
            return {};
        }
        if (id->isEmpty() || seen.contains(*id)) {
            continue;
        }
        seen.insert(*id);
        pins.push_back(PinnedRef{*id, *preview, pinTime(entry)});
    }
    newestFirst(pins);
    return pins;
}

QString chatPinsRecipientsKeyOf(const QStringList& recipientIds)
{
    QStringList ids;
    for (const QString& id : recipientIds) {
        const QString t = id.trimmed();
        if (!t.isEmpty()) {
            ids << t;
        }
    }
    ids.sort();
    const QByteArray digest = QCryptographicHash::hash(ids.join(u',').toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

bool shouldResendChatPins(int64_t nowMs, const QString& recipientsKey, int64_t rev, int64_t sentAtMs,
    bool sentPartially, const QString& sentRecipientsKey, int64_t sentRev)
{
    if (rev <= 0) {
        return false;
    }
    if (sentAtMs < 1 || sentRev < rev) {
        return true;
    }
    if (recipientsKey != sentRecipientsKey) {
        return true;
    }
    return sentPartially && nowMs - sentAtMs >= 600'000;
}

std::vector<PinnedRef> mergeChatPins(const std::vector<PinnedRef>& first, const std::vector<PinnedRef>& second)
{
    std::vector<PinnedRef> merged;
    QSet<QString> seen;
    for (const std::vector<PinnedRef>* list : {&first, &second}) {
        for (const PinnedRef& pin : *list) {
            const QString id = pin.eventId.trimmed();
            if (id.isEmpty() || seen.contains(id)) {
                continue;
            }
            seen.insert(id);
            merged.push_back(pin);
        }
    }
    newestFirst(merged);
    return merged;
}

bool mergeAddsPins(const std::vector<PinnedRef>& merged, const std::vector<PinnedRef>& inbound)
{
    QSet<QString> known;
    for (const PinnedRef& pin : inbound) {
        known.insert(pin.eventId.trimmed());
    }
    return std::any_of(merged.begin(), merged.end(),
        [&known](const PinnedRef& pin) { return !known.contains(pin.eventId.trimmed()); });
}

bool needsFirstAdoptionMerge(bool room, const std::vector<PinnedRef>& localPins, int64_t localRevision)
{
    return !room && localRevision <= 0 && !localPins.empty();
}

int64_t inboundPinsRevision(int64_t commandRev, int64_t givenTimeMs, int64_t localNowMs)
{
    int64_t rev = commandRev > 0 ? commandRev : givenTimeMs;
    const int64_t limit = localNowMs + 300'000;
    if (rev > 0 && rev > limit) {
        rev = givenTimeMs > 0 && givenTimeMs <= limit ? givenTimeMs : limit;
    }
    return rev;
}

} // namespace quorvell
