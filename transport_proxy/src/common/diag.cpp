#include "common/diag.h"

#include <memory>
#include <mutex>

namespace brisolt {
namespace {
struct SinkHolder {
    std::mutex lock;
    std::shared_ptr<LogSink> sink;
};
SinkHolder& holder()
{
    static auto* h = new SinkHolder();
    return *h;
}
} // namespace

void setLogSink(LogSink sink)
{
    std::lock_guard g(holder().lock);
    holder().sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

void logEvent(LogLevel level, std::string_view prefix, std::string_view detail)
{
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard g(holder().lock);
        sink = holder().sink;
    }
    if (sink) {
        std::string text(prefix);
        text += ' ';
        text += detail;
        (*sink)(level, text);
    }
}

} // namespace brisolt
