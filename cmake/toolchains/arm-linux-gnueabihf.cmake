# Cross build for 32-bit ARMv7 Linux (hard float) with Debian's cross compiler,
# against the armhf libraries that Debian's multiarch installs beside the
# host's (libssl-dev:armhf, libgtest-dev:armhf, libgmock-dev:armhf).
#
# The point of this build is to run the code where the daemon really lives:
# 32-bit size_t and long, 32-bit time_t (glibc's armhf default, as on Android's
# armeabi-v7a) and ARM's alignment rules. Test executables run under qemu-user;
# ctest and gtest_discover_tests pick the emulator up from
# CMAKE_CROSSCOMPILING_EMULATOR, and the end-to-end tests start the daemon
# through it.
#
# Needs: g++-arm-linux-gnueabihf, qemu-user, and (after
# `dpkg --add-architecture armhf`) libssl-dev:armhf, libidn2-dev:armhf, libgtest-dev:armhf,
# libgmock-dev:armhf, libstdc++6:armhf, libubsan1:armhf. scripts/test-arm
# installs them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(VARNOD_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VARNOD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARNOD_CROSS_TRIPLE}-g++)

# Debian's cross compilers look in the multiarch directories
# (/usr/include/arm-linux-gnueabihf, /usr/lib/arm-linux-gnueabihf) by
# themselves; this makes CMake's find_* look there too, before the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${VARNOD_CROSS_TRIPLE})

# FindOpenSSL asks pkg-config first and takes its answer as a hint; the host's
# pkg-config would point it at the x86-64 libssl. Only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VARNOD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Debian's armhf baseline is ARMv7-A with VFPv3-D16 and Thumb-2: the same
# instruction set as Android's armeabi-v7a, so nothing needs adding here.

# The emulated programs run on the multiarch armhf runtime (libc6:armhf and
# friends under /lib/arm-linux-gnueabihf), found through the real
# /lib/ld-linux-armhf.so.3. Not with `-L /usr/arm-linux-gnueabihf`: the cross
# toolchain's libc there trails the archive's libc6:armhf, and a loader from one
# with a libc.so.6 from the other crashes in the first pthread_create.
find_program(VARNOD_QEMU_ARM qemu-arm)
if(VARNOD_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOD_QEMU_ARM})
else()
  message(WARNING "qemu-arm not found (package qemu-user): the tests cannot run on this host")
endif()
