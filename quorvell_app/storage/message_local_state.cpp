// The promotion rules of message and receipt states, as tables.
#include "storage/message_local_state.h"

#include <array>
#include <string_view>

namespace quorvell {

namespace {

// Rows: current state; columns: target state; both in this order. A state
// outside the list behaves like "received" on either side.
constexpr std::array<std::string_view, 10> kStates
    = {"", "received", "scheduled", "pending", "sending", "retry", "sent", "delivered", "read", "failed"};
constexpr int kReceivedIndex = 1;

// 'y': the move is allowed.
//                                   -  rcv sch pnd snd rty snt dlv rd  fl
constexpr std::array<std::string_view, 10> kPromotion = {
    "yyyyyyyyyy", // empty
    "yynnnnnnyy", // received (and any state outside the list)
    "yyyyyyynyy", // scheduled
    "yyyyyyyyyy", // pending
    "yyyyyyyyyy", // sending
    "yyyyyyyyyy", // retry
    "yynnnnyyyy", // sent
    "yynnnnnyyn", // delivered
    "yynnnnnnyn", // read
    "yyyyyynyyy", // failed
};

int stateIndex(const QString& normalized)
{
    for (size_t i = 0; i < kStates.size(); ++i) {
        if (normalized == QLatin1String(kStates[i].data(), static_cast<qsizetype>(kStates[i].size()))) {
            return static_cast<int>(i);
        }
    }
    return kReceivedIndex;
}

struct ReceiptRank {
    const char* state;
    int rank;
};
constexpr std::array<ReceiptRank, 2> kReceiptRanks = {{{"delivered", 1}, {"read", 2}}};

} // namespace

QString MessageReceiptState::normalize(const QString& state)
{
    return state.trimmed().toLower();
}

int MessageReceiptState::rank(const QString& state)
{
    const QString s = normalize(state);
    for (const auto& r : kReceiptRanks) {
        if (s == QLatin1String(r.state)) {
            return r.rank;
        }
    }
    return 0;
}

bool MessageReceiptState::canPromote(const QString& stored, const QString& incoming)
{
    return rank(incoming) >= rank(stored);
}

bool MessageLocalState::isOutgoingInFlight(const QString& state)
{
    const QString s = normalize(state);
    return s == QLatin1String("pending") || s == QLatin1String("sending") || s == QLatin1String("retry")
        || s == QLatin1String("scheduled");
}

bool MessageLocalState::isTerminal(const QString& state)
{
    const QString s = normalize(state);
    return s == QLatin1String("failed") || s == QLatin1String("read");
}

bool MessageLocalState::isOutgoingActionable(const QString& state)
{
    const QString s = normalize(state);
    return s == QLatin1String("pending") || s == QLatin1String("sending") || s == QLatin1String("retry")
        || s == QLatin1String("failed");
}

bool MessageLocalState::canPromote(const QString& current, const QString& target)
{
    const QString from = normalize(current);
    const QString to = normalize(target);
    if (from == to) {
        return true; // also two states outside the list that are equal
    }
    return kPromotion[static_cast<size_t>(stateIndex(from))][static_cast<size_t>(stateIndex(to))] == 'y';
}

} // namespace quorvell
