#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace quorvell {

// Third-party notices shown in the about pane. Texts are produced only when
// someone asks for them.
struct LicenseNotice {
    QStringList packages;
    QString text;
};

class LicenseRegistry {
public:
    using Producer = std::function<std::vector<LicenseNotice>()>;
    void add(Producer producer) { _producers.push_back(std::move(producer)); }
    std::vector<LicenseNotice> notices() const;
    size_t producerCount() const { return _producers.size(); }

private:
    std::vector<Producer> _producers;
};

// The font families and Roboto notices.
void registerThirdPartyLicenses(LicenseRegistry& registry);
// What the application uses FFmpeg for and under which licence.
void registerDesktopFfmpegLicense(LicenseRegistry& registry);

} // namespace quorvell
