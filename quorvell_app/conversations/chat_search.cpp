#include "conversations/chat_search.h"

#include "messaging/plain_preview_text.h"

#include <QCryptographicHash>

namespace quorvell {

QString ChatSearchTextCache::keyFor(const QString& eventId, const QString& ciphertextB64)
{
    const QByteArray digest
        = QCryptographicHash::hash(ciphertextB64.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return eventId + QLatin1Char('|') + QString::number(ciphertextB64.size()) + QLatin1Char('|')
        + QString::fromLatin1(digest);
}

const ChatSearchPlain* ChatSearchTextCache::find(const QString& key) const
{
    const auto it = _entries.constFind(key);
    return it == _entries.cend() ? nullptr : &it.value();
}

void ChatSearchTextCache::insert(const QString& key, ChatSearchPlain plain)
{
    if (!_entries.contains(key)) {
        while (_order.size() >= static_cast<size_t>(kMaxEntries)) {
            _entries.remove(_order.front());
            _order.pop_front();
        }
        _order.push_back(key);
    }
    _entries.insert(key, std::move(plain));
}

QList<int> chatSearchOccurrences(const ChatSearchableView& view, const QString& needle, int maxHits)
{
    QList<int> out;
    if (needle.isEmpty() || maxHits < 1) {
        return out;
    }
    const QString haystack = view.plainText.toLower();
    for (qsizetype at = haystack.indexOf(needle); at >= 0 && out.size() < maxHits;
         at = haystack.indexOf(needle, at + needle.size())) {
        out.push_back(view.toMasked(static_cast<int>(at)));
    }
    return out;
}

} // namespace quorvell
