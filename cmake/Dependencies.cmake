find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
# Exchange answers and stream frames on the hot paths are parsed with simdjson.
find_package(simdjson REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Unicode white space and full case mapping of outside texts (symbol_utils).
find_package(ICU REQUIRED COMPONENTS uc)
# The built-in SSH client of the remote-server provisioning (imported target `ssh`).
find_package(libssh REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
# The desktop program's trade export writes xlsx workbooks (Debian libxlsxwriter-dev).
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
if(QUORVEL_TESTS OR QUORVEL_STAND_INS)
  find_package(GTest REQUIRED)
endif()
if(QUORVEL_BENCH)
  find_package(benchmark REQUIRED)
endif()
