# A cross build for Linux on IBM Z (s390x, big-endian) with GCC, as Debian
# packages it (g++-s390x-linux-gnu), whose tests run under qemu-user, told
# where the target's libraries are. Another compiler or emulator, named with
# -DCMAKE_CXX_COMPILER or -DCMAKE_CROSSCOMPILING_EMULATOR, is kept.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
endif()
