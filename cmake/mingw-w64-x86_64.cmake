# Cross-compiles the Windows program with Debian's mingw-w64. Only the posix thread model
# of GCC 12 has std::thread, so the compilers are named explicitly; the system's default
# alternative is left alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# The libraries cross-built from Debian's sources (scripts/build_mingw_deps.sh) sit in
# their own prefix beside the toolchain's; the script prints it, and the environment
# carries it into CMake's own checks too.
if(NOT MERROWFEN_MINGW_PREFIX)
    set(MERROWFEN_MINGW_PREFIX "$ENV{MERROWFEN_MINGW_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} ${MERROWFEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without -static the executables need libstdc++, libgcc and winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(WINE_EXECUTABLE NAMES wine)
if(WINE_EXECUTABLE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()
