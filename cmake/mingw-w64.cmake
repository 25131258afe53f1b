# A cross build for 64-bit Windows with MinGW-w64 GCC, as Debian packages it
# (g++-mingw-w64-x86-64-posix), whose tests run under Wine. Another compiler
# for MinGW, named with -DCMAKE_CXX_COMPILER, is kept.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
endif()

# Libraries, headers and packages are the target's, from the directory named
# after the compiler's triple; programs, such as Python and Wine, are this
# machine's.
get_filename_component(compiler_name "${CMAKE_CXX_COMPILER}" NAME)
string(REGEX MATCH "^[^-]+-w64-mingw32" triple "${compiler_name}")
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine's loader, unless an emulator is given: Debian 12 and 13 keep it in
# /usr/lib/wine as wine64, later releases in /usr/lib/x86_64-linux-gnu/wine as
# wine, and other systems put wine64 or wine on the PATH. Without one, the
# tests are left out.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(FIBONACCI_WINE_LOADER NAMES wine64 wine NAMES_PER_DIR
        HINTS /usr/lib/x86_64-linux-gnu/wine /usr/lib/wine
        DOC "Wine's loader, which runs the tests of the Windows build")
    if(FIBONACCI_WINE_LOADER)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${FIBONACCI_WINE_LOADER})
    endif()
endif()
