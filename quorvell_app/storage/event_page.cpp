// Pages of timeline rows read straight from a statement into typed fields.
#include "storage/event_page.h"

#include "storage/sql_database.h"

#include <algorithm>
#include <cstring>

namespace quorvell {

namespace {

struct ColumnSlot {
    const char* name;
    bool isText;
    int field;
};

// Column name -> field; the enums' order in the header.
constexpr std::array<ColumnSlot, 11> kSlots{{
    {"event_id", true, 0},
    {"type", true, 1},
    {"sender_device_id", true, 2},
    {"ciphertext_b64", true, 3},
    {"local_ciphertext_b64", true, 4},
    {"local_state", true, 5},
    {"payload_event_id", true, 6},
    {"created_at_ms", false, 0},
    {"scheduled_at_ms", false, 1},
    {"disappear_seconds", false, 2},
    {"expires_at_ms", false, 3},
}};

// A page's first rows tell how much text a row carries; room for the rest is
// made once from that.
constexpr qsizetype kTextGuessPerRow = 256;
constexpr qsizetype kMaxReservedRows = 1000;

} // namespace

EventPage EventPage::read(SqlStatement& st, qsizetype expectedRows)
{
    // Which field each column fills, looked up once for the whole run.
    const int columns = st.columnCount();
    std::vector<const ColumnSlot*> slots(static_cast<size_t>(columns), nullptr);
    for (int c = 0; c < columns; ++c) {
        const QString name = st.columnName(c);
        for (const auto& slot : kSlots) {
            if (name == QLatin1String(slot.name)) {
                slots[static_cast<size_t>(c)] = &slot;
            }
        }
    }

    EventPage page;
    const qsizetype reserveRows = std::clamp<qsizetype>(expectedRows, 0, kMaxReservedRows);
    page._rows.reserve(reserveRows);
    page._utf8.reserve(reserveRows * kTextGuessPerRow);
    while (st.step()) {
        RowData row;
        for (int c = 0; c < columns; ++c) {
            const ColumnSlot* slot = slots[static_cast<size_t>(c)];
            if (!slot) {
                continue;
            }
            const auto type = st.columnType(c);
            if (slot->isText) {
                // As DbRow::optText: a BLOB or NULL is no text.
                if (type == SqlStatement::ColumnType::null || type == SqlStatement::ColumnType::blob) {
                    continue;
                }
                const std::string_view text = st.textView(c);
                row.texts[static_cast<size_t>(slot->field)]
                    = Span{page._utf8.size(), static_cast<qsizetype>(text.size())};
                page._utf8.append(text.data(), static_cast<qsizetype>(text.size()));
                continue;
            }
            // As DbRow::optInt: an INTEGER, a REAL truncated, a TEXT holding
            // a whole number.
            std::optional<int64_t> value;
            switch (type) {
            case SqlStatement::ColumnType::integer:
                value = st.int64(c);
                break;
            case SqlStatement::ColumnType::real:
                value = static_cast<int64_t>(st.real(c));
                break;
            case SqlStatement::ColumnType::text: {
                bool ok = false;
                const std::string_view text = st.textView(c);
                const qint64 n = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()))
                                     .trimmed()
                                     .toLongLong(&ok);
                if (ok) {
                    value = n;
                }
                break;
            }
            case SqlStatement::ColumnType::null:
            case SqlStatement::ColumnType::blob:
                break;
            }
            if (value) {
                row.numbers[static_cast<size_t>(slot->field)] = *value;
                row.numbersSet = static_cast<uint8_t>(row.numbersSet | (1u << slot->field));
            }
        }
        page._rows.append(row);
    }
    return page;
}

std::optional<QString> EventPage::_text(qsizetype row, TextField field) const
{
    const Span span = _rows.at(row).texts[static_cast<size_t>(field)];
    if (span.size < 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(_utf8.constData() + span.offset, span.size);
}

std::optional<int64_t> EventPage::_number(qsizetype row, NumberField field) const
{
    const RowData& data = _rows.at(row);
    if (!(data.numbersSet & (1u << field))) {
        return std::nullopt;
    }
    return data.numbers[static_cast<size_t>(field)];
}

} // namespace quorvell
