#include "commands/typing_state.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvell {

bool TypingState::start(const QString& key, const QString& senderProfileId, int64_t expiresAtMs)
{
    if (key.isEmpty()) {
        return false;
    }
    bool changed = false;
    if (_expiry.value(key, 0) < expiresAtMs) {
        _expiry[key] = expiresAtMs;
        changed = true;
    }
    const QString sender = senderProfileId.trimmed();
    if (!sender.isEmpty()) {
        if (_lastTyper.value(key) != sender) {
            _lastTyper[key] = sender;
            changed = true;
        }
        QHash<QString, int64_t>& typers = _typers[key];
        if (typers.value(sender, 0) < expiresAtMs) {
            typers[sender] = expiresAtMs;
            changed = true;
        }
    }
    return changed;
}

bool TypingState::stop(const QString& key, const QString& senderProfileId)
{
    const QString sender = senderProfileId.trimmed();
    if (key.isEmpty() || sender.isEmpty()) {
        return false;
    }
    auto typers = _typers.find(key);
    if (typers == _typers.end() || !typers->contains(sender)) {
        return false;
    }
    typers->remove(sender);
    if (typers->isEmpty()) {
        _typers.erase(typers);
        _expiry.remove(key);
        _lastTyper.remove(key);
        return true;
    }
    // Someone else still types: the conversation's expiry and latest typer
    // come from those left.
    int64_t latest = 0;
    QString latestTyper;
    for (auto it = typers->cbegin(); it != typers->cend(); ++it) {
        if (it.value() > latest) {
            latest = it.value();
            latestTyper = it.key();
        }
    }
    _expiry[key] = latest;
    _lastTyper[key] = latestTyper;
    return true;
}

bool TypingState::clear(const QString& key)
{
    bool changed = false;
    if (_expiry.value(key, 0) >= 1) {
        changed = true;
    }
    _expiry.remove(key);
    _lastTyper.remove(key);
    changed = _typers.remove(key) > 0 || changed;
    return changed;
}

bool TypingState::purge(int64_t nowMs)
{
    bool typersChanged = false;
    for (auto map = _typers.begin(); map != _typers.end();) {
        for (auto it = map->begin(); it != map->end();) {
            if (it.value() <= nowMs) {
                it = map->erase(it);
                typersChanged = true;
            } else {
                ++it;
            }
        }
        map = map->isEmpty() ? _typers.erase(map) : std::next(map);
    }
    bool expired = false;
    for (auto it = _expiry.begin(); it != _expiry.end();) {
        if (it.value() <= nowMs) {
            _lastTyper.remove(it.key());
            it = _expiry.erase(it);
            expired = true;
        } else {
            ++it;
        }
    }
    return expired || typersChanged;
}

bool TypingState::isTyping(const QString& key, int64_t nowMs) const
{
    return !key.isEmpty() && _expiry.value(key, 0) > nowMs;
}

QStringList TypingState::typers(const QString& key, int64_t nowMs, const QString& ownProfileId) const
{
    std::vector<std::pair<int64_t, QString>> live;
    const QHash<QString, int64_t> map = _typers.value(key);
    const QString own = ownProfileId.trimmed();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.value() > nowMs && !it.key().isEmpty() && it.key() != own) {
            live.emplace_back(it.value(), it.key());
        }
    }
    std::sort(live.begin(), live.end(),
        [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    QStringList ids;
    for (const auto& entry : live) {
        ids << entry.second;
    }
    return ids;
}

std::optional<QString> TypingState::lastTyper(const QString& key, int64_t nowMs) const
{
    if (!isTyping(key, nowMs)) {
        return std::nullopt;
    }
    const QString typer = _lastTyper.value(key).trimmed();
    return typer.isEmpty() ? std::nullopt : std::optional<QString>(typer);
}

} // namespace quorvell
