#pragma once

// The media codecs (HEIF pictures, PDF pages, audio tags, sound output) pull
// in some forty shared libraries that the first window needs none of. They
// live in a module of their own, libquorvell_media.so, built beside the
// program and loaded the first time a media operation needs it.

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

// A PCM sample layout, as a WAV file gives it.
struct PcmFormat {
    enum class Sample { uint8, int16, int32, float32 };
    Sample sample = Sample::int16;
    int channels = 0;
    int sampleRate = 0;

    int bytesPerSample() const { return sample == Sample::uint8 ? 1 : sample == Sample::int16 ? 2 : 4; }
    int bytesPerFrame() const { return bytesPerSample() * channels; }
    bool operator==(const PcmFormat&) const = default;
};

struct AudioOutputRecord {
    QString id; // the sound server's name of the output
    QString name; // its display name
};

// One opened PDF file.
class MediaPdfDocument {
public:
    virtual ~MediaPdfDocument() = default;
    virtual int pageCount() const = 0;
    // The page's crop box in points, as the page is turned; nothing for a page
    // that cannot be read.
    virtual std::optional<QSizeF> pageSize(int page) const = 0;
    // Draws `page` at the resolutions given into an image of `width` by
    // `height`, antialiased; gives up once the steady clock passes
    // `deadlineMs` (milliseconds since its epoch). A null image on failure.
    virtual QImage render(int page, double xres, double yres, int width, int height, int64_t deadlineMs) const = 0;
};

// A sound that is playing; stopping or destroying it ends it.
class MediaSoundPlayback {
public:
    virtual ~MediaSoundPlayback() = default;
    virtual void stop() = 0;
};

// What the module offers. Calls that read files may run on any thread; the
// sound calls run on the thread of the application object.
class MediaCodecs {
public:
    virtual ~MediaCodecs() = default;
    // Whether the first bytes of a file are a HEIF picture libheif decodes.
    virtual bool isSupportedHeif(const QByteArray& head) const = 0;
    // The primary picture upright, with its colour profile; nothing when it
    // cannot be read or its header announces more than `pixelCap` pixels.
    virtual std::optional<QImage> decodeHeif(const QString& path, int64_t pixelCap) const = 0;
    // Nothing for a file that cannot be opened, also a locked one.
    virtual std::unique_ptr<MediaPdfDocument> openPdf(const QString& path) const = 0;
    // The tags of an audio file by TagLib's names ("TITLE", "ARTIST"), each
    // with every value it has; empty when the file cannot be read.
    virtual QHash<QString, QStringList> tags(const QString& path) const = 0;
    virtual std::vector<AudioOutputRecord> audioOutputs() const = 0;
    // Starts `pcm` on the output with that id (the system's default when
    // empty); nothing when the output is gone, does not take the format, or
    // does not start.
    virtual std::unique_ptr<MediaSoundPlayback> play(
        const QString& outputId, const PcmFormat& format, const QByteArray& pcm) const = 0;
};

// The version of the interface above; the module refuses any other.
inline constexpr int kMediaCodecsVersion = 1;
// The module's one exported function.
inline constexpr const char* kMediaCodecsEntry = "quorvell_media_codecs";

// The error code a media bridge answers when the module cannot be loaded;
// the message says why.
inline constexpr const char* kMediaUnavailable = "media_unavailable";

// Thrown by a media operation when the module cannot be loaded: the reason
// is in what().
class MediaModuleUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads the media module from one fixed folder on first use, never from a
// path that a caller or the environment chooses. Safe from any thread. The
// module stays loaded for the rest of the process: its libraries keep
// threads and registrations that unloading would leave dangling.
class MediaModule {
public:
    static constexpr const char* kFileName = "libquorvell_media.so";

    // The folder of the running program.
    static QString programFolder();

    explicit MediaModule(QString folder);
    MediaModule(const MediaModule&) = delete;
    MediaModule& operator=(const MediaModule&) = delete;

    // The codecs; loads the module the first time. A missing or unloadable
    // module throws MediaModuleUnavailable (and is tried again next time).
    const MediaCodecs& codecs();
    bool isLoaded() const;
    QString path() const;

private:
    QString _folder;
    mutable std::mutex _mutex;
    const MediaCodecs* _codecs = nullptr;
};
