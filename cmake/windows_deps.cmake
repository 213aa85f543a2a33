# The libraries of the Windows build under the names the Linux build finds them by, so
# the targets link the same way on both. nlohmann-json, RapidJSON, spdlog, fmt and CLI11 are
# Debian's header-only copies, seen through a directory of links so that the rest of
# /usr/include (glibc's headers) stays out of the cross build. curl, libcrypto and
# libarchive come from the prefix of scripts/build_mingw_deps.sh.
if(NOT MERROWFEN_MINGW_PREFIX OR NOT EXISTS "${MERROWFEN_MINGW_PREFIX}/.complete")
    message(FATAL_ERROR "MERROWFEN_MINGW_PREFIX must name the prefix that "
                        "scripts/build_mingw_deps.sh printed (got '${MERROWFEN_MINGW_PREFIX}')")
endif()

set(_headers "${CMAKE_BINARY_DIR}/debian-headers")
file(MAKE_DIRECTORY "${_headers}")
foreach(_dir nlohmann rapidjson spdlog fmt CLI)
    file(CREATE_LINK "/usr/include/${_dir}" "${_headers}/${_dir}" SYMBOLIC)
endforeach()

add_library(mf_debian_headers INTERFACE)
target_include_directories(mf_debian_headers SYSTEM INTERFACE "${_headers}")
# spdlog and fmt as headers only; file names of logs are wide, since a profile path
# like C:\Users\Jürgen would not survive the ANSI code page.
target_compile_definitions(mf_debian_headers INTERFACE FMT_HEADER_ONLY SPDLOG_WCHAR_FILENAMES)
foreach(_target nlohmann_json::nlohmann_json RapidJSON::RapidJSON spdlog::spdlog fmt::fmt
        CLI11::CLI11)
    add_library(${_target} ALIAS mf_debian_headers)
endforeach()

set(_prefix "${MERROWFEN_MINGW_PREFIX}")
set(_win32_libs ws2_32 crypt32 bcrypt secur32 advapi32 user32)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "${_win32_libs}")

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${_prefix}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include"
    INTERFACE_LINK_LIBRARIES "${_win32_libs}")

add_library(PkgConfig::ARCHIVE STATIC IMPORTED)
set_target_properties(PkgConfig::ARCHIVE PROPERTIES
    IMPORTED_LOCATION "${_prefix}/lib/libarchive_static.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
    INTERFACE_LINK_LIBRARIES "/usr/x86_64-w64-mingw32/lib/libz.a;${_win32_libs}")

# The tray on Windows needs only the system's own libraries.
add_library(mf_tray_libs INTERFACE)
target_link_libraries(mf_tray_libs INTERFACE shell32 user32 gdi32)
add_library(PkgConfig::TRAY ALIAS mf_tray_libs)
