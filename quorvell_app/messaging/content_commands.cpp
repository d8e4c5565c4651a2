#include "messaging/content_commands.h"

#include "messaging/command_json_p.h"

#include <QDateTime>

namespace quorvell {

namespace {

using Trim = CommandFields::Trim;

using command_json::utf8;
using command_json::versioned;

std::optional<ForwardCommand> parseForwardOnce(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kForward, LeadingSpace::skipped);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    ForwardCommand c;
    c.from = f.text("from");
    c.text = f.text("text", Trim::asIs);
    c.pid = f.textOrNone("pid");
    c.cid = f.textOrNone("cid");
    if (f.refused()) {
        return std::nullopt;
    }
    return c;
}

QString twoDigits(int v)
{
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

} // namespace

// ---- forward ----------------------------------------------------------------

QString buildForwardCommand(const QString& authorName, const std::optional<QString>& authorProfileId,
    const QString& sourceConvoId, const QString& text)
{
    Json o = versioned();
    o["from"] = utf8(authorName);
    o["text"] = utf8(text);
    if (authorProfileId && !authorProfileId->trimmed().isEmpty()) {
        o["pid"] = utf8(authorProfileId->trimmed());
    }
    if (!sourceConvoId.trimmed().isEmpty()) {
        o["cid"] = utf8(sourceConvoId.trimmed());
    }
    return encodeCommandPayload(commandprefix::kForward, o);
}

std::optional<ForwardCommand> parseForwardCommand(QStringView text)
{
    auto record = parseForwardOnce(text);
    if (!record) {
        return std::nullopt;
    }
    for (int i = 0; i < kMaxForwardUnwrap; ++i) {
        const auto inner = parseForwardOnce(record->text);
        if (!inner) {
            break;
        }
        record->from = inner->from;
        record->text = inner->text;
        record->pid = inner->pid;
    }
    return record;
}

bool isLegacySelfForwardLabel(const QString& text)
{
    static const QStringList labels = {QStringLiteral("вы"), QStringLiteral("ви"), QStringLiteral("you"),
        QStringLiteral("tú"), QStringLiteral("tu"), QStringLiteral("vous"), QStringLiteral("sie"),
        QStringLiteral("você"), QStringLiteral("voce")};
    return labels.contains(text.trimmed().toLower());
}

QString resolveForwardAuthorName(const QString& from, const std::optional<QString>& pid, const QString& forwarderName,
    const QString& ownProfileId, const QString& selfLabel, const QString& fallbackLabel,
    const std::optional<QString>& knownNameForPid)
{
    const QString f = from.trimmed();
    const QString p = pid.value_or(QString()).trimmed();
    const QString own = ownProfileId.trimmed();
    const QString known = knownNameForPid.value_or(QString()).trimmed();
    const QString forwarder = forwarderName.trimmed();
    const QString fallback = fallbackLabel.trimmed();
    if (!p.isEmpty() && !own.isEmpty() && p == own) {
        return selfLabel.trimmed();
    }
    if (!p.isEmpty()) {
        if (!known.isEmpty() && known != p) {
            return known;
        }
        if (!f.isEmpty() && !isLegacySelfForwardLabel(f)) {
            return f;
        }
    } else if (!isLegacySelfForwardLabel(f)) {
        return f.isEmpty() ? fallback : f;
    }
    return forwarder.isEmpty() ? fallback : forwarder;
}

// ---- polls ------------------------------------------------------------------

QString buildPollCommand(
    bool anon, bool multi, const QStringList& options, const QString& pollId, const QString& question)
{
    Json o = versioned();
    o["pollId"] = utf8(pollId.trimmed());
    o["q"] = utf8(question);
    Json opts = Json::array();
    for (const QString& opt : options) {
        opts.push_back(utf8(opt));
    }
    o["opts"] = std::move(opts);
    o["multi"] = multi;
    o["anon"] = anon;
    return encodeCommandPayload(commandprefix::kPoll, o);
}

std::optional<PollCommand> parsePollCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kPoll, LeadingSpace::skipped);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    PollCommand c;
    c.pollId = f.text("pollId");
    c.q = f.text("q", Trim::asIs);
    c.opts = f.textList("opts", /*mustBeList=*/true);
    c.multi = f.boolean("multi");
    c.anon = f.boolean("anon");
    if (f.refused() || c.pollId.isEmpty() || c.opts.size() < 2) {
        return std::nullopt;
    }
    return c;
}

QString buildPollVoteCommand(const std::vector<int64_t>& optionIndexes, const QString& pollId,
    const std::optional<QString>& voterName, const QString& voterProfileId)
{
    Json o = versioned();
    o["pollId"] = utf8(pollId.trimmed());
    o["opts"] = optionIndexes;
    o["voter"] = utf8(voterProfileId.trimmed());
    if (voterName && !voterName->trimmed().isEmpty()) {
        o["name"] = utf8(voterName->trimmed());
    }
    return encodeCommandPayload(commandprefix::kPollVote, o);
}

std::optional<PollVoteCommand> parsePollVoteCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kPollVote, LeadingSpace::skipped);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    PollVoteCommand c;
    c.pollId = f.text("pollId");
    if (const Json* opts = json::member(*obj, "opts"); opts && !opts->is_null()) {
        if (!opts->is_array()) {
            return std::nullopt;
        }
        for (const Json& entry : *opts) {
            const int64_t index = CommandFields::integerOf(entry).value_or(-1);
            if (index >= 0) {
                c.opts.push_back(index);
            }
        }
    }
    c.voter = f.text("voter");
    f.text("name");
    if (f.refused() || c.pollId.isEmpty() || c.voter.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

QString buildPollCloseCommand(int64_t closedAtMs, const QString& closerProfileId, const QString& pollId)
{
    Json o = versioned();
    o["pollId"] = utf8(pollId.trimmed());
    o["closer"] = utf8(closerProfileId.trimmed());
    o["closedAtMs"] = closedAtMs;
    return encodeCommandPayload(commandprefix::kPollClose, o);
}

std::optional<PollCloseCommand> parsePollCloseCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kPollClose, LeadingSpace::skipped);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    PollCloseCommand c;
    c.pollId = f.text("pollId");
    c.closer = f.text("closer");
    c.closedAtMs = f.integer("closedAtMs");
    if (f.refused() || c.pollId.isEmpty() || c.closer.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

// ---- events -----------------------------------------------------------------

QString buildEventCommand(
    const QString& description, const QString& eventId, const QString& location, int64_t startMs, const QString& title)
{
    Json o = versioned();
    o["eventId"] = utf8(eventId.trimmed());
    o["title"] = utf8(title);
    o["startMs"] = startMs;
    if (!description.trimmed().isEmpty()) {
        o["desc"] = utf8(description.trimmed());
    }
    if (!location.trimmed().isEmpty()) {
        o["loc"] = utf8(location.trimmed());
    }
    return encodeCommandPayload(commandprefix::kEvent, o);
}

std::optional<EventCommand> parseEventCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kEvent, LeadingSpace::skipped);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    EventCommand c;
    c.eventId = f.text("eventId");
    c.title = f.text("title");
    c.startMs = f.integer("startMs");
    if (c.startMs > kMaxEventStartMs || c.startMs < -kMaxEventStartMs) {
        c.startMs = 0;
    }
    c.desc = f.text("desc");
    c.loc = f.text("loc");
    if (f.refused() || c.eventId.isEmpty() || c.title.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

QString buildEventRsvpCommand(const QString& eventId, const QString& status, const std::optional<QString>& voterName,
    const QString& voterProfileId)
{
    Json o = versioned();
    o["eventId"] = utf8(eventId.trimmed());
    o["status"] = utf8(status.trimmed());
    o["voter"] = utf8(voterProfileId.trimmed());
    if (voterName && !voterName->trimmed().isEmpty()) {
        o["name"] = utf8(voterName->trimmed());
    }
    return encodeCommandPayload(commandprefix::kEventRsvp, o);
}

std::optional<EventRsvpCommand> parseEventRsvpCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kEventRsvp, LeadingSpace::skipped);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    EventRsvpCommand c;
    c.eventId = f.text("eventId");
    c.status = f.text("status");
    c.voter = f.text("voter");
    f.text("name");
    const bool knownStatus
        = c.status == QLatin1String("going") || c.status == QLatin1String("maybe") || c.status == QLatin1String("no");
    if (f.refused() || c.eventId.isEmpty() || !knownStatus || c.voter.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

// ---- delete for everyone ----------------------------------------------------

QString buildDeleteForAllCommand(const QStringList& payloadEventIds)
{
    QStringList ids;
    for (const QString& id : payloadEventIds) {
        if (!id.trimmed().isEmpty()) {
            ids.append(id.trimmed());
        }
    }
    return QLatin1StringView(commandprefix::kDeleteForAll) + ids.join(QLatin1Char(','));
}

QStringList parseDeleteForAllCommand(QStringView text)
{
    QStringList ids;
    const QLatin1StringView prefix(commandprefix::kDeleteForAll);
    if (!text.startsWith(prefix)) {
        return ids;
    }
    const QStringView rest = text.mid(prefix.size()).trimmed();
    for (const QStringView piece : rest.split(QLatin1Char(','))) {
        const QStringView id = piece.trimmed();
        if (!id.isEmpty()) {
            ids.append(id.toString());
        }
    }
    return ids;
}

// ---- edit and timer ---------------------------------------------------------

QString buildEditMessageCommand(const QString& convoId, int64_t editedAtMs, const std::vector<Json>& mentions,
    const QString& payloadEventId, const QString& newText)
{
    Json o = versioned();
    o["convoId"] = utf8(convoId.trimmed());
    o["payloadEventId"] = utf8(payloadEventId.trimmed());
    o["text"] = utf8(newText);
    o["editedAtMs"] = editedAtMs;
    if (!mentions.empty()) {
        Json list = Json::array();
        for (const Json& m : mentions) {
            list.push_back(m);
        }
        o["mentions"] = std::move(list);
    }
    return encodeCommandPayload(commandprefix::kEdit, o);
}

std::optional<EditMessageCommand> parseEditMessageCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kEdit);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    EditMessageCommand c;
    c.convoId = f.text("convoId");
    c.payloadEventId = f.text("payloadEventId");
    c.text = f.text("text", Trim::asIs);
    f.integer("editedAtMs");
    if (const Json* mentions = json::member(*obj, "mentions"); mentions && !mentions->is_null()) {
        if (!mentions->is_array()) {
            return std::nullopt;
        }
        for (const Json& entry : *mentions) {
            if (entry.is_object()) {
                c.mentions.push_back(entry);
            }
        }
    }
    if (f.refused() || c.convoId.isEmpty() || c.payloadEventId.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

QString buildConvoTimerCommand(const QString& convoId, std::optional<int64_t> seconds, int64_t setAtMs)
{
    Json o = versioned();
    o["convoId"] = utf8(convoId.trimmed());
    if (seconds && *seconds >= 1) {
        o["seconds"] = *seconds;
    } else {
        o["seconds"] = nullptr;
    }
    o["setAtMs"] = setAtMs;
    return encodeCommandPayload(commandprefix::kConvoTimer, o);
}

std::optional<ConvoTimerCommand> parseConvoTimerCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kConvoTimer);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    ConvoTimerCommand c;
    c.convoId = f.text("convoId");
    c.seconds = f.integerOrNone("seconds");
    if (c.seconds && (*c.seconds < 1 || *c.seconds > kMaxConvoTimerSeconds)) {
        c.seconds.reset();
    }
    c.setAtMs = f.integerOrNone("setAtMs").value_or(0);
    if (f.refused() || c.convoId.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

// ---- display text -----------------------------------------------------------

QString visibleMessageText(const QString& text)
{
    QString subject = text;
    if (const auto fwd = parseForwardCommand(text)) {
        subject = fwd->text;
    }
    if (const auto poll = parsePollCommand(subject)) {
        QStringList lines{QStringLiteral("📊 ") + poll->q};
        for (const QString& opt : poll->opts) {
            lines.append(QStringLiteral("• ") + opt);
        }
        return lines.join(QLatin1Char('\n'));
    }
    if (const auto event = parseEventCommand(subject)) {
        QStringList lines{QStringLiteral("📅 ") + event->title};
        if (event->startMs >= 1) {
            const QDateTime at = QDateTime::fromMSecsSinceEpoch(event->startMs).toLocalTime();
            const QDate d = at.date();
            const QTime t = at.time();
            lines.append(twoDigits(d.day()) + QLatin1Char('.') + twoDigits(d.month()) + QLatin1Char('.')
                + QString::number(d.year()) + QStringLiteral(" · ") + twoDigits(t.hour()) + QLatin1Char(':')
                + twoDigits(t.minute()));
        }
        if (!event->loc.isEmpty()) {
            lines.append(event->loc);
        }
        if (!event->desc.isEmpty()) {
            lines.append(event->desc);
        }
        return lines.join(QLatin1Char('\n'));
    }
    return subject;
}

} // namespace quorvell
