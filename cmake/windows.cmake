# The Windows build (cmake/mingw-w64.cmake, ./dev windows): brokerdrain.exe alone, without
# tests and without the other programs' libraries. Every library is linked statically, so
# that the exe imports only system DLLs. yaml-cpp and OpenSSL come from build-windows.

set(TESSEL_PROGRAMS brokerdrain)
set(TESSEL_YAMLCPP_PREFIX "${CMAKE_BINARY_DIR}/yaml-cpp/prefix" CACHE PATH
    "yaml-cpp built for mingw-w64 by scripts/mingw-libs")

# Set here rather than in the toolchain file, whose settings the platform files overwrite.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
add_link_options(-static)
# Asio's sockets and Uuid's random source; Boost's auto-linking works only with MSVC.
link_libraries(ws2_32 mswsock bcrypt)
add_compile_definitions(_WIN32_WINNT=0x0A00)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED CONFIG PATHS "${TESSEL_YAMLCPP_PREFIX}" NO_DEFAULT_PATH
             NO_CMAKE_FIND_ROOT_PATH)

# OpenSSL for TLS to brokers, static, under the names FindOpenSSL gives on Linux. libcrypto
# needs Winsock and CryptoAPI; the broker certificates' trust comes from the CryptoAPI
# "ROOT" store too.
set(TESSEL_OPENSSL_PREFIX "${CMAKE_BINARY_DIR}/openssl/prefix" CACHE PATH
    "OpenSSL built for mingw-w64 by scripts/mingw-libs")
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${TESSEL_OPENSSL_PREFIX}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TESSEL_OPENSSL_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;gdi32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${TESSEL_OPENSSL_PREFIX}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TESSEL_OPENSSL_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Only the Boost headers go on the compiler's include path, never all of /usr/include,
# whose C library headers are not mingw's.
set(boost_headers "${CMAKE_BINARY_DIR}/boost-headers")
file(MAKE_DIRECTORY "${boost_headers}")
if(NOT EXISTS "${boost_headers}/boost")
  file(CREATE_LINK /usr/include/boost "${boost_headers}/boost" SYMBOLIC)
endif()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${boost_headers}" CACHE PATH "Boost headers for the Windows build" FORCE)

# The names the program folders link against on Linux.
add_library(PkgConfig::ZLIB ALIAS ZLIB::ZLIB)
add_library(PkgConfig::YAMLCPP ALIAS yaml-cpp)

add_subdirectory(common)
add_subdirectory(brokerdrain)

# Checks of the Windows-only behaviour, run under Wine by the Linux build's windows tests.
add_executable(platform_check EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/windows/platform_check.cpp)
target_link_libraries(platform_check PRIVATE brokerdrain_lib)
