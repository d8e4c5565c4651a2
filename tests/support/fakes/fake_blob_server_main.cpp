// The fake blob server in a process of its own, for measurements that must
// not count the server's memory: prints its base URL on one line, then
// serves until its standard input closes. With --blob-bytes N it holds one
// blob "bench" of N bytes whose access token is "YmVuY2g=". Uploads are
// checked and answered but not kept.

#include "support/fakes/fake_blob_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    size_t blobBytes = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--blob-bytes") == 0) {
            blobBytes = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    quorvell::test::FakeBlobServer server;
    server.http().keepBodies(false);
    server.keepUploads = false;
    if (blobBytes > 0) {
        std::string blob(blobBytes, '\0');
        uint32_t x = 2463534242u;
        for (auto& c : blob) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xff);
        }
        server.putBlob("bench", blob, "YmVuY2g=");
    }
    std::cout << server.baseUrl() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}
