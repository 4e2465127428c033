# Run after project() in the android-armv7 preset (CMAKE_PROJECT_INCLUDE):
# stops at once, with what to do, when the builder has not supplied OpenSSL
# or libidn2 for Android, instead of failing later on a missing header or
# library.

set(_varnod_openssl_files
  "${OPENSSL_INCLUDE_DIR}/openssl/ssl.h" "${OPENSSL_SSL_LIBRARY}" "${OPENSSL_CRYPTO_LIBRARY}")
foreach(_f IN LISTS _varnod_openssl_files)
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR
      "OpenSSL for Android not found (no ${_f}). Set ANDROID_OPENSSL_ROOT to the prefix of an "
      "OpenSSL built for android-arm at API 21 as static libraries: include/openssl/, "
      "lib/libssl.a, lib/libcrypto.a.")
  endif()
endforeach()

foreach(_f IN ITEMS "${IDN2_INCLUDE_DIR}/idn2.h" "${IDN2_LIBRARY}")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR
      "libidn2 for Android not found (no ${_f}). Set ANDROID_LIBIDN2_ROOT to the prefix of a "
      "libidn2 built for armv7a-linux-androideabi21 as a static library: include/idn2.h, "
      "lib/libidn2.a, and lib/libunistring.a unless it was built with its own libunistring.")
  endif()
endforeach()
