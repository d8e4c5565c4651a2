#pragma once

// State of the controller's relay runtime family.

#include <QString>

#include <memory>

namespace quorvell {

class BlobClient;
class StickerCatalogClient;

// The relay runtime's companions and the identity its session was made for.
struct RelayRuntimeState {
    QString deviceId;
    QString profileId;
    std::unique_ptr<BlobClient> blob;
    std::unique_ptr<StickerCatalogClient> stickerCatalog;
};

} // namespace quorvell
