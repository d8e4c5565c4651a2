# Every third-party package the build uses, and only when what uses it is
# built: the deliverables' packages always, GoogleTest and ICU with the
# tests, Google Benchmark with the benchmarks.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# Python generates and lints the localized-text catalogue at build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(quorvell_qt_components Core Gui Widgets Network WebSockets DBus Multimedia Concurrent)
if(QUORVELL_BUILD_TESTS)
  list(APPEND quorvell_qt_components Test)
endif()
find_package(Qt6 REQUIRED COMPONENTS ${quorvell_qt_components})
find_package(QCoro6 REQUIRED COMPONENTS Core Network WebSockets DBus)
find_package(Qt6Keychain REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The host program's bridges: HEIC/HEIF pictures, PDF pages, music tags and
# the X11 key grab of the global hot key.
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(POPPLER_QT6 REQUIRED IMPORTED_TARGET poppler-qt6)
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)

# SQLCipher's pkg-config version is that of the SQLite it is built on:
# SQLCipher 3.4 carries SQLite 3.15, SQLCipher 4.x carries SQLite 3.3x and later.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
if(SQLCIPHER_VERSION VERSION_LESS 3.33)
  message(FATAL_ERROR
    "SQLCipher built on SQLite ${SQLCIPHER_VERSION} found, but SQLCipher 4 (SQLite 3.33 or newer) "
    "is required: the store needs ON CONFLICT ... DO UPDATE. Run scripts/setup to install "
    "libsqlcipher-dev from the backports suite.")
endif()

if(QUORVELL_BUILD_TESTS)
  # Qt Test puts the test's source folder on every compile line as an absolute
  # path (for QFINDTESTDATA, which nothing here uses); it differs in every
  # checkout and so kept the compiler cache from serving a fresh clone.
  get_target_property(quorvell_qt_test_defs Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER quorvell_qt_test_defs EXCLUDE REGEX "^QT_TESTCASE_SOURCEDIR=")
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${quorvell_qt_test_defs}")
  find_package(GTest REQUIRED)
  # The plural rules are cross-checked against ICU's in the tests only.
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)
  # The global hot key test presses keys through XTEST on a virtual X server.
  pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
  find_program(QUORVELL_XVFB_RUN xvfb-run REQUIRED)
endif()
if(QUORVELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

qcoro_enable_coroutines()
