#pragma once

#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "security/keychain_backend.h"
#include "security/serialized_secure_storage.h"
#include "support/test_runtime.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace quorvell::test {

inline KeychainException platformFailure(const char* code, const char* message = "", const char* details = "")
{
    return KeychainException(QString::fromLatin1(code), QString::fromLatin1(message), QString::fromLatin1(details));
}

} // namespace quorvell::test
