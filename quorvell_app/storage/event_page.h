#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace quorvell {

class SqlStatement;

// A page of timeline rows with the columns the history screens show. The
// store thread fills it without making a string per value: the numbers go
// into fixed fields, the texts as UTF-8 into one buffer, and the reader turns
// a text into a QString on its own thread when it asks for it. Copies share
// the data, so handing a page across threads copies nothing.
//
// The readers answer what DbRow's readers answer for the same row: a NULL
// text is empty (or none for the optional ones), a number stored as text is
// read as a whole number when it is one.
class EventPage {
public:
    class Row {
    public:
        QString eventId() const { return _page->_text(_index, kEventId).value_or(QString()); }
        int64_t createdAtMs() const { return _page->_number(_index, kCreatedAtMs).value_or(0); }
        QString type() const { return _page->_text(_index, kType).value_or(QString()); }
        QString senderDeviceId() const { return _page->_text(_index, kSenderDeviceId).value_or(QString()); }
        QString ciphertextB64() const { return _page->_text(_index, kCiphertextB64).value_or(QString()); }
        std::optional<QString> localCiphertextB64() const { return _page->_text(_index, kLocalCiphertextB64); }
        QString localState() const { return _page->_text(_index, kLocalState).value_or(QString()); }
        std::optional<QString> payloadEventId() const { return _page->_text(_index, kPayloadEventId); }
        std::optional<int64_t> scheduledAtMs() const { return _page->_number(_index, kScheduledAtMs); }
        std::optional<int64_t> disappearSeconds() const { return _page->_number(_index, kDisappearSeconds); }
        std::optional<int64_t> expiresAtMs() const { return _page->_number(_index, kExpiresAtMs); }

    private:
        friend class EventPage;
        Row(const EventPage* page, qsizetype index)
            : _page(page)
            , _index(index)
        {
        }
        const EventPage* _page;
        qsizetype _index;
    };

    EventPage() = default;

    // Steps the statement to its end and keeps every row. Each column is
    // found by name once per run; columns the page doesn't show are skipped
    // and a column it shows but the statement lacks reads as NULL.
    // `expectedRows` sizes the buffers once (the page's limit).
    static EventPage read(SqlStatement& st, qsizetype expectedRows);

    qsizetype size() const { return _rows.size(); }
    bool empty() const { return _rows.isEmpty(); }
    Row at(qsizetype index) const { return Row(this, index); }
    Row front() const { return at(0); }
    Row back() const { return at(size() - 1); }

private:
    enum TextField {
        kEventId,
        kType,
        kSenderDeviceId,
        kCiphertextB64,
        kLocalCiphertextB64,
        kLocalState,
        kPayloadEventId
    };
    enum NumberField { kCreatedAtMs, kScheduledAtMs, kDisappearSeconds, kExpiresAtMs };
    static constexpr int kTextFields = 7;
    static constexpr int kNumberFields = 4;

    struct Span {
        qsizetype offset = 0;
        qsizetype size = -1; // -1: none
    };
    struct RowData {
        std::array<Span, kTextFields> texts;
        std::array<int64_t, kNumberFields> numbers{};
        uint8_t numbersSet = 0; // one bit per number field
    };

    std::optional<QString> _text(qsizetype row, TextField field) const;
    std::optional<int64_t> _number(qsizetype row, NumberField field) const;

    QList<RowData> _rows;
    QByteArray _utf8;
};

} // namespace quorvell
