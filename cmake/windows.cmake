# Third-party libraries for the Windows cross-build (cmake/mingw-w64.cmake): zlib from Debian's
# mingw package, OpenSSL, c-ares and GoogleTest from the static prefix that
# scripts/setup/windows-deps.sh builds, and the header-only ones from Debian's Linux packages. The
# targets have the names that the Linux build gets from find_package, so the rest of the build
# is the same on both.

# Static executables: nothing to ship beside dravlik.exe.
add_link_options(-static)
# Windows 10's API; no min/max macros; windows.h without its rarely used parts. Asio's and the
# tests' objects are big enough to need the larger object format.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_compile_options(-Wa,-mbig-obj)
# The system libraries go last on every link line, after the static libraries that need them.
set(CMAKE_CXX_STANDARD_LIBRARIES
  "-lws2_32 -lmswsock -lcrypt32 -liphlpapi -lbcrypt -ladvapi32 -lshell32 -luser32 -lgdi32")

# Host headers only through directories that hold nothing else, so that /usr/include itself
# (glibc's headers) never reaches the cross compiler.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir IN ITEMS boost fmt)
  file(MAKE_DIRECTORY ${host_headers}/${dir})
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir}/${dir} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${host_headers}/fmt
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${host_headers}/boost
  INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB=1)
# Boost.JSON and Boost.URL compiled from their single-file sources.
file(WRITE ${CMAKE_BINARY_DIR}/boost_json.cpp "#include <boost/json/src.hpp>\n")
file(WRITE ${CMAKE_BINARY_DIR}/boost_url.cpp "#include <boost/url/src.hpp>\n")
add_library(dravlik_boost_json STATIC ${CMAKE_BINARY_DIR}/boost_json.cpp)
target_link_libraries(dravlik_boost_json PUBLIC Boost::headers)
add_library(dravlik_boost_url STATIC ${CMAKE_BINARY_DIR}/boost_url.cpp)
target_link_libraries(dravlik_boost_url PUBLIC Boost::headers)
add_library(Boost::json ALIAS dravlik_boost_json)
add_library(Boost::url ALIAS dravlik_boost_url)

set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include)
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a)
find_package(ZLIB REQUIRED)

set(OPENSSL_ROOT_DIR ${DRAVLIK_MINGW_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

find_package(c-ares REQUIRED CONFIG)
add_library(PkgConfig::CARES INTERFACE IMPORTED)
set_target_properties(PkgConfig::CARES PROPERTIES INTERFACE_LINK_LIBRARIES c-ares::cares_static
  INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB=1)

if(DRAVLIK_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
