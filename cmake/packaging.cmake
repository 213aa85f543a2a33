# Install rules of the packaged layout and the packages made from them (cpack): on Linux
# a .deb and a .tar.gz of /opt/Merrowfen with the service, the desktop start-up and the
# log rotation; on Windows a .zip of the installation directory. Paths are relative to
# the root of the target system ("/"), the packaged layout being fixed by the program.
set(MERROWFEN_TRUSTED_ROOT "" CACHE FILEPATH
    "The update server's trusted TUF root (root.json) that the package ships")
set(MERROWFEN_MAINTAINER "The Merrowfen developers <developers@merrowfen.example.org>" CACHE STRING
    "Who the packages name as their maintainer")
set(_src ${PROJECT_SOURCE_DIR})

# The program as the installation names it, stripped: the packages ship no debug symbols.
set(_main ${CMAKE_CURRENT_BINARY_DIR}/main${CMAKE_EXECUTABLE_SUFFIX})
add_custom_command(OUTPUT ${_main}
    COMMAND ${CMAKE_STRIP} -o ${_main} $<TARGET_FILE:merrowfen>
    DEPENDS merrowfen)
add_custom_target(merrowfen_installed_main ALL DEPENDS ${_main})
if(NOT WIN32)
    # The tray's GTK module, stripped too; it lies beside main, where the program looks.
    set(_tray_module ${CMAKE_CURRENT_BINARY_DIR}/merrowfen-tray-gtk.so)
    add_custom_command(OUTPUT ${_tray_module}
        COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${_tray_module} $<TARGET_FILE:merrowfen_tray_gtk>
        DEPENDS merrowfen_tray_gtk)
    add_custom_target(merrowfen_installed_tray_module ALL DEPENDS ${_tray_module})
endif()
set(_linux ${_src}/packaging/linux)

if(MERROWFEN_TRUSTED_ROOT)
    set(_root_rule FILES ${MERROWFEN_TRUSTED_ROOT} RENAME root.json)
else()
    # A package without the root of its update server could never update: refuse to make one.
    install(CODE "message(FATAL_ERROR \"Set MERROWFEN_TRUSTED_ROOT to the update server's root.json to install or package Merrowfen\")")
endif()

if(WIN32)
    set(MERROWFEN_WINDOWS_TOOL "" CACHE FILEPATH "restic for Windows, shipped as merrowfen_windows_64.exe")
    install(PROGRAMS ${_main} DESTINATION Merrowfen)
    if(MERROWFEN_TRUSTED_ROOT)
        install(${_root_rule} DESTINATION Merrowfen)
    endif()
    if(MERROWFEN_WINDOWS_TOOL)
        install(PROGRAMS ${MERROWFEN_WINDOWS_TOOL} DESTINATION Merrowfen RENAME merrowfen_windows_64.exe)
    endif()
    install(FILES ${_src}/merrowfen/app/config.schema.json ${_src}/README.md DESTINATION Merrowfen)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
else()
    install(PROGRAMS ${_main} DESTINATION opt/Merrowfen)
    install(FILES ${_tray_module} DESTINATION opt/Merrowfen)
    if(MERROWFEN_TRUSTED_ROOT)
        install(${_root_rule} DESTINATION opt/Merrowfen)
    endif()
    install(FILES ${_src}/merrowfen/app/config.schema.json DESTINATION opt/Merrowfen)
    install(PROGRAMS ${_linux}/merrowfen-session DESTINATION opt/Merrowfen)
    # The backup tool is Debian's restic, reached through the name the program runs.
    file(CREATE_LINK /usr/bin/restic ${CMAKE_CURRENT_BINARY_DIR}/merrowfen_linux_64 SYMBOLIC)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/merrowfen_linux_64 DESTINATION opt/Merrowfen)

    install(FILES ${_linux}/merrowfen.service DESTINATION lib/systemd/system)
    install(FILES ${_linux}/merrowfen-tray.desktop DESTINATION etc/xdg/autostart RENAME merrowfen.desktop)
    install(FILES ${_linux}/merrowfen.logrotate DESTINATION etc/logrotate.d RENAME merrowfen)
    install(FILES ${_linux}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME merrowfen)

    set(_doc usr/share/doc/merrowfen)
    install(FILES ${_linux}/copyright ${_src}/README.md DESTINATION ${_doc})
    install(FILES ${_linux}/merrowfen.env ${_src}/merrowfen/app/config.schema.json
            DESTINATION ${_doc}/examples)
    # Debian wants a changelog, compressed reproducibly.
    string(TIMESTAMP MERROWFEN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    configure_file(${_linux}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        COMMAND gzip -9nf -k ${CMAKE_CURRENT_BINARY_DIR}/changelog
        DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog)
    add_custom_target(merrowfen_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${_doc})

    set(CPACK_GENERATOR DEB TGZ)
    # The directories that are the package's alone; the .tar.gz holds entries for these
    # and none for the system's (cmake/root_owned_archive.cmake).
    set(CPACK_MERROWFEN_OWNED_DIRECTORIES opt/Merrowfen ${_doc})
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/root_owned_archive.cmake)
    set(CPACK_DEBIAN_PACKAGE_NAME merrowfen)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION admin)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # libcurl and libarchive are loaded by name when first needed, where dpkg-shlibdeps
    # cannot see them (merrowfen/base/curl_api.hpp).
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "restic, libcurl4 (>= 7.88.1), libarchive13 (>= 3.6.2)")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_linux}/conffiles ${_linux}/postinst ${_linux}/prerm
        ${_linux}/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_PACKAGE_NAME merrowfen)
set(CPACK_PACKAGE_VENDOR "The Merrowfen developers")
set(CPACK_PACKAGE_CONTACT ${MERROWFEN_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${MERROWFEN_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended backups with restic, report mails and self-update")
set(CPACK_PACKAGE_DESCRIPTION "Merrowfen backs up the repositories of one configuration
with restic, each on its own interval, mails a report of every finished backup
over SMTP with implicit TLS, keeps itself up to date from an update server that
follows The Update Framework, and shows a tray icon on a desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
# Archives hold the paths of the target system: tar -C / -xzf, or unzip into %ProgramFiles%.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
