# A cross build for Linux on 32-bit ARM (armhf) with GCC, as Debian packages
# it (g++-arm-linux-gnueabihf), whose tests run under qemu-user, told where
# the target's libraries are. Another compiler or emulator, named with
# -DCMAKE_CXX_COMPILER or -DCMAKE_CROSSCOMPILING_EMULATOR, is kept.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
endif()
