# Every third-party package the three deliverables and their tests use.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network WebSockets Svg Multimedia DBus Test)
find_package(QCoro6 REQUIRED COMPONENTS Core Network WebSockets)
find_package(Qt6Keychain REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# SQLCipher's pkg-config version is that of the SQLite it is built on:
# SQLCipher 3.4 carries SQLite 3.15, SQLCipher 4.x carries SQLite 3.3x and later.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
if(SQLCIPHER_VERSION VERSION_LESS 3.33)
  message(FATAL_ERROR
    "SQLCipher built on SQLite ${SQLCIPHER_VERSION} found, but SQLCipher 4 (SQLite 3.33 or newer) "
    "is required: the store needs ON CONFLICT ... DO UPDATE. Run scripts/setup to install "
    "libsqlcipher-dev from the backports suite.")
endif()

qcoro_enable_coroutines()
