#pragma once

// Gradual rollouts: a feature is on for an id when its percentage is above 0,
// the trimmed id is not empty, and either the percentage is 100 or more or
// the id's bucket is below the percentage. The bucket of a bucket text (a
// fixed prefix followed by the trimmed id) is the first two bytes of its
// SHA-256 read big-endian, modulo 100, so an installation keeps its bucket
// across starts and raising a percentage only ever adds installations.

#include <QString>

#include <cstdint>
#include <string_view>

namespace quorvell {

// Bucket 0..99 of a complete bucket text (UTF-8 bytes as given).
int rolloutBucket(std::string_view bucketText);
// Bucket of prefix + trimmed id.
int rolloutBucketFor(std::string_view prefix, const QString& id);
// The rollout rule for a percentage, a prefix and an id.
bool rolloutEnabled(int64_t percentage, std::string_view prefix, const QString& id);

} // namespace quorvell
