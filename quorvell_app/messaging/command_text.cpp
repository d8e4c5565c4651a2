#include "messaging/command_text.h"

#include "core/base64.h"

#include <QStringDecoder>

#include <limits>

namespace quorvell {

namespace {

bool isPayloadChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || c == '+' || c == '/';
}

// Padded base64 in either alphabet (mixed within one payload as well).
std::optional<QByteArray> decodePaddedEitherAlphabet(QStringView rest)
{
    if (rest.isEmpty() || rest.size() % 4 != 0) {
        return std::nullopt;
    }
    QByteArray ascii;
    ascii.reserve(rest.size());
    for (const QChar ch : rest) {
        if (ch.unicode() > 0x7f) {
            return std::nullopt;
        }
        char c = static_cast<char>(ch.unicode());
        if (c != '=' && !isPayloadChar(c)) {
            return std::nullopt;
        }
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
        ascii.append(c);
    }
    return b64Decode(QByteArrayView(ascii), B64::url);
}

bool isValidUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    Q_UNUSED(decoded);
    return !decoder.hasError();
}

std::optional<int64_t> parseIntegerText(const std::string& raw)
{
    const QString text = toQString(raw).trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<int64_t>(v);
}

} // namespace

QStringView withoutLeadingSpace(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace()) {
        ++i;
    }
    return text.mid(i);
}

bool startsWithPrefix(QStringView text, const char* prefix, LeadingSpace leading)
{
    const QStringView subject = leading == LeadingSpace::skipped ? withoutLeadingSpace(text) : text;
    return subject.startsWith(QLatin1StringView(prefix));
}

QString encodeCommandPayload(const char* prefix, const Json& object)
{
    return QLatin1StringView(prefix) + QString::fromLatin1(b64Encode(dumpJsonBytes(object), B64::url));
}

std::optional<Json> decodeCommandPayload(QStringView text, const char* prefix, LeadingSpace leading)
{
    const QStringView subject = leading == LeadingSpace::skipped ? withoutLeadingSpace(text) : text;
    const QLatin1StringView p(prefix);
    if (!subject.startsWith(p)) {
        return std::nullopt;
    }
    const QStringView rest = subject.mid(p.size()).trimmed();
    const auto bytes = decodePaddedEitherAlphabet(rest);
    if (!bytes || !isValidUtf8(*bytes)) {
        return std::nullopt;
    }
    return parseJsonObject(*bytes);
}

// ---- field rules ----------------------------------------------------------

QString CommandFields::text(std::string_view key, Trim trim)
{
    const Json* v = json::member(_object, key);
    if (!v || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        _refused = true;
        return {};
    }
    const QString s = toQString(v->get_ref<const std::string&>());
    return trim == Trim::yes ? s.trimmed() : s;
}

std::optional<QString> CommandFields::textOrNone(std::string_view key, Trim trim)
{
    QString s = text(key, trim);
    if (s.isEmpty()) {
        return std::nullopt;
    }
    return s;
}

std::optional<int64_t> CommandFields::integerOf(const Json& value)
{
    if (value.is_number()) {
        return json::truncatedInt(value);
    }
    if (value.is_string()) {
        return parseIntegerText(value.get_ref<const std::string&>());
    }
    return std::nullopt;
}

int64_t CommandFields::integer(std::string_view key) const
{
    return integerOrNone(key).value_or(0);
}

std::optional<int64_t> CommandFields::integerOrNone(std::string_view key) const
{
    const Json* v = json::member(_object, key);
    if (!v) {
        return std::nullopt;
    }
    return integerOf(*v);
}

int64_t CommandFields::number(std::string_view key) const
{
    const Json* v = json::member(_object, key);
    if (!v || !v->is_number()) {
        return 0;
    }
    return json::truncatedInt(*v).value_or(0);
}

bool CommandFields::boolean(std::string_view key)
{
    const Json* v = json::member(_object, key);
    if (!v || v->is_null()) {
        return false;
    }
    if (!v->is_boolean()) {
        _refused = true;
        return false;
    }
    return v->get<bool>();
}

bool CommandFields::flag(std::string_view key) const
{
    const Json* v = json::member(_object, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<bool> CommandFields::booleanOrNumber(std::string_view key) const
{
    const Json* v = json::member(_object, key);
    if (!v) {
        return std::nullopt;
    }
    if (v->is_boolean()) {
        return v->get<bool>();
    }
    if (v->is_number()) {
        return v->get<double>() != 0.0;
    }
    return std::nullopt;
}

QStringList CommandFields::textList(std::string_view key, bool mustBeList)
{
    QStringList out;
    const Json* v = json::member(_object, key);
    if (!v || v->is_null()) {
        return out;
    }
    if (!v->is_array()) {
        if (mustBeList) {
            _refused = true;
        }
        return out;
    }
    for (const Json& entry : *v) {
        if (!entry.is_string()) {
            continue;
        }
        const QString s = toQString(entry.get_ref<const std::string&>()).trimmed();
        if (!s.isEmpty()) {
            out.append(s);
        }
    }
    return out;
}

// ---- prefix tests and the hidden rule ---------------------------------------

bool isForwardCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kForward, LeadingSpace::skipped);
}

bool isPollCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kPoll, LeadingSpace::skipped);
}

bool isEventCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kEvent, LeadingSpace::skipped);
}

bool isPinSyncCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kPinSync, LeadingSpace::skipped);
}

bool isTopicsSyncCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kTopicsSync, LeadingSpace::skipped);
}

bool isQrPairingIntroductionCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kQrPair, LeadingSpace::skipped);
}

bool isDeleteForAllCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kDeleteForAll);
}

bool isConvoTimerCommandText(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kConvoTimer);
}

bool isHiddenMessageControlText(QStringView text)
{
    const QStringView t = withoutLeadingSpace(text);
    if (!t.startsWith(QLatin1StringView(commandprefix::kProduct))) {
        return false;
    }
    for (const char* visible :
        {commandprefix::kDeleteForAll, commandprefix::kPoll, commandprefix::kEvent, commandprefix::kForward}) {
        if (t.startsWith(QLatin1StringView(visible))) {
            return false;
        }
    }
    return true;
}

QString composerSafeText(const QString& text)
{
    const QLatin1StringView product(commandprefix::kProduct);
    if (!withoutLeadingSpace(text).startsWith(product)) {
        return text;
    }
    QString out = visibleMessageText(text);
    if (withoutLeadingSpace(out).startsWith(product)) {
        out.prepend(QChar(0x200B));
    }
    return out;
}

} // namespace quorvell
