# The unit tests of the Windows build, run under wine through CTest's emulator. They are
# the tests of the platform-neutral logic that Windows shares, and of the Windows files
# themselves; the Windows program as a whole is tested from the Linux suite, which runs
# merrowfen.exe under wine against real peers.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_executable(fake_tool helpers/fake_tool_win32.cpp)
target_link_libraries(fake_tool PRIVATE mf_flags)
# The helpers share the program's header-only Windows helpers (base/win32.hpp).
target_include_directories(fake_tool PRIVATE ${PROJECT_SOURCE_DIR}/merrowfen)
target_link_options(fake_tool PRIVATE -municode)
# The name the program starts its backup tool by on Windows.
set_target_properties(fake_tool PROPERTIES OUTPUT_NAME merrowfen_windows_64)

# Drives the tray icon of merrowfen.exe from outside for the Linux suite's tray test.
add_executable(tray_poke helpers/tray_poke_win32.cpp)
target_link_libraries(tray_poke PRIVATE mf_flags user32)
target_link_options(tray_poke PRIVATE -municode)

# robocopy.exe in the wine prefix of the Linux suite's self-update test: wine's own is a stub.
add_executable(robocopy_standin helpers/robocopy_standin_win32.cpp)
target_link_libraries(robocopy_standin PRIVATE mf_flags)
target_include_directories(robocopy_standin PRIVATE ${PROJECT_SOURCE_DIR}/merrowfen)
target_link_options(robocopy_standin PRIVATE -municode)

add_executable(merrowfen_tests
    base/scheduler_test.cpp
    base/clock_test.cpp
    base/log_test.cpp
    base/shell_words_test.cpp
    base/text_test.cpp
    base/json_depth_test.cpp
    base/line_splitter_test.cpp
    base/windows_command_line_test.cpp
    base/process_win32_test.cpp
    base/path_trust_win32_test.cpp
    base/files_test.cpp
    base/instance_lock_test.cpp
    base/console_log_test.cpp
    app/windows_form_test.cpp
    app/settings_test.cpp
    app/config_test.cpp
    app/update/update_check_test.cpp
    app/update/batch_path_test.cpp
    app/update/rollback_batch_test.cpp
    app/report_mail_test.cpp
    app/power_test.cpp
    app/tray_status_test.cpp
    tuf/updater_test.cpp
    tuf/delegation_test.cpp
    tuf/path_pattern_test.cpp
    tuf/windows_batch_test.cpp
    tuf/crypto_test.cpp
    tuf/version_test.cpp
    tuf/releases_test.cpp
)
target_include_directories(merrowfen_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(merrowfen_tests PRIVATE mf_app GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(merrowfen_tests PRIVATE
    FAKE_TOOL_DIR="$<TARGET_FILE_DIR:fake_tool>"
    BUILD_VERSION="${MERROWFEN_VERSION}")
add_dependencies(merrowfen_tests fake_tool)
gtest_discover_tests(merrowfen_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
