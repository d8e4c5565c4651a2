#include "desktop/license_registry.h"

#include <QFile>

namespace quorvell {

namespace {
QString resourceText(const QString& name)
{
    QFile f(QStringLiteral(":/quorvell/licenses/") + name);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.readAll());
}
} // namespace

std::vector<LicenseNotice> LicenseRegistry::notices() const
{
    std::vector<LicenseNotice> out;
    for (const auto& p : _producers) {
        auto part = p();
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

void registerThirdPartyLicenses(LicenseRegistry& registry)
{
    registry.add([] {
        return std::vector<LicenseNotice>{
            {{QStringLiteral("Anton"), QStringLiteral("Bangers"), QStringLiteral("Bebas Neue"),
                 QStringLiteral("Creepster"), QStringLiteral("Inter"), QStringLiteral("Kalam"),
                 QStringLiteral("Lobster"), QStringLiteral("Manrope"), QStringLiteral("Monoton"),
                 QStringLiteral("Pacifico"), QStringLiteral("Press Start 2P"), QStringLiteral("Righteous")},
                resourceText(QStringLiteral("OFL-1.1.txt"))},
            {{QStringLiteral("Roboto")}, resourceText(QStringLiteral("Apache-2.0.txt"))},
        };
    });
}

void registerDesktopFfmpegLicense(LicenseRegistry& registry)
{
    registry.add([] {
        return std::vector<LicenseNotice>{{{QStringLiteral("FFmpeg")},
            QStringLiteral(
                "Quorvell uses FFmpeg (https://ffmpeg.org) to compress videos before sending, to encode video "
                "notes and their preview frames, to trim videos, to prepare audio for speech recognition and to "
                "render animated stickers. FFmpeg is run as a separate program as installed on this system; it "
                "is licensed under the GNU Lesser General Public License version 2.1 or later, and builds that "
                "enable GPL components are distributed under the GNU General Public License version 2 or "
                "later.")}};
    });
}

} // namespace quorvell
