// WAV files handed to the audio test bridge: the parser answers a sound or a
// reason and never reads outside the bytes. A sound holds whole frames only,
// and never more bytes than the file had.

#include "audio_test_bridge.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto parsed = parseWav(bytes);
    if (const auto* sound = std::get_if<WavSound>(&parsed)) {
        const int frameBytes = sound->format.bytesPerFrame();
        if (sound->pcm.size() > bytes.size() || frameBytes <= 0 || sound->pcm.size() % frameBytes != 0
            || sound->durationMs < 0) {
            __builtin_trap();
        }
    }
    return 0;
}
