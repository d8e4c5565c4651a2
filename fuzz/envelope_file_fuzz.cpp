// Offline envelope files on arbitrary bytes: a file is refused with the
// file error (or, for a field of the wrong JSON type, the argument error the
// reader names), and what passes holds at most the envelope limit, each
// envelope reading the same from what it writes.

#include "core/json.h"
#include "transport/envelope_file.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace {

struct Outcome {
    bool finished = false;
    std::optional<quorvell::ParsedEnvelopeFile> file;
    std::exception_ptr error;
};

// The reader never suspends, so this runs to its end inside the call.
QCoro::Task<void> collect(QByteArray bytes, std::optional<QString> known, Outcome* outcome)
{
    try {
        outcome->file = co_await quorvell::EnvelopeFile::parse(std::move(bytes), std::move(known));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const std::optional<QString>& known : {std::optional<QString>(),
             std::optional<QString>(QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="))}) {
        Outcome outcome;
        (void)collect(bytes, known, &outcome);
        if (!outcome.finished) {
            __builtin_trap();
        }
        try {
            if (outcome.error) {
                std::rethrow_exception(outcome.error);
            }
            const ParsedEnvelopeFile& file = *outcome.file;
            if (file.envelopes.size() > EnvelopeFile::kMaxEnvelopes) {
                __builtin_trap();
            }
            for (const OfflineEnvelope& e : file.envelopes) {
                if (OfflineEnvelope::tryParse(e.toJson()) != e) {
                    __builtin_trap();
                }
            }
        } catch (const EnvelopeFileException&) {
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
