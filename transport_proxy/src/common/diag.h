// Diagnostic events of the library. No receiver is installed by default;
// an embedder (or a test) may install one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brisolt {

enum class LogLevel { debug, info, warning };

using LogSink = std::function<void(LogLevel, const std::string&)>;

void setLogSink(LogSink sink);
// Emits "<prefix> <detail>".
void logEvent(LogLevel level, std::string_view prefix, std::string_view detail);

} // namespace brisolt
