# The base group of the Windows libraries (sourced by scripts/test-windows): the codecs,
# googletest, OpenSSL, libsodium, Argon2, Boost.URL, libcurl and minizip, which base, the
# platform layer and the client core link. It needs no other group. The codecs and the
# hashes and ciphers the client seals and checks items with are built with -O2; the rest,
# whose speed nobody notices, with -O1, which compiles in less time.
base_needs=""
# Headers taken from the system as they are: a new Boost or json rebuilds the group.
base_key_files="/usr/include/boost/version.hpp /usr/include/nlohmann/json.hpp"
base_steps="fetch_sources cpu_ticks lib_start lib_done"

build_base() {
  fetch_sources zlib:zlib libpng1.6:png libjpeg-turbo:jpeg giflib:gif libwebp:webp tiff:tiff googletest:googletest \
    openssl:openssl libsodium:sodium cryptsetup:cryptsetup curl:curl minizip:minizip

  lib_start zlib
  c_lib "$work/zlib" z adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil
  cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$stage/include/"
  lib_done

  lib_start libpng
  cmake_lib "$work/png" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a"
  lib_done

  lib_start libjpeg-turbo
  # The library alone, without its programs and their tests.
  targets=jpeg-static cmake_lib "$work/jpeg" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
  cp "$work/jpeg/_build/libjpeg.a" "$stage/lib/"
  cp "$work/jpeg/"{jpeglib,jerror,jmorecfg}.h "$work/jpeg/_build/jconfig.h" "$stage/include/"
  lib_done

  lib_start giflib
  c_lib "$work/gif" gif dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize
  cp "$work/gif/gif_lib.h" "$stage/include/"
  lib_done

  lib_start libwebp
  # libwebp alone: not its decoder-only copy nor the demuxer, which nothing links.
  targets=webp cmake_lib "$work/webp" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
    -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF
  cp "$work/webp/_build/libwebp.a" "$stage/lib/"
  mkdir -p "$stage/include/webp"
  cp "$work/webp/src/webp/"{decode,encode,types}.h "$stage/include/webp/"
  lib_done

  lib_start libtiff
  cmake_lib "$work/tiff" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
    -Dzlib=ON -Djpeg=ON -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Djbig=OFF -Dlerc=OFF -Dlibdeflate=OFF \
    -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a" -DJPEG_INCLUDE_DIR="$stage/include" -DJPEG_LIBRARY="$stage/lib/libjpeg.a"
  lib_done

  lib_start googletest
  # Only the test programs link it: -O0, and not gmock_main, which none of them links.
  local gt=$work/googletest
  opt=-O0 targets="gtest gtest_main gmock" cmake_lib "$gt" -DBUILD_GMOCK=ON -DINSTALL_GTEST=OFF
  cp "$gt/_build/lib/"lib{gtest,gtest_main,gmock}.a "$stage/lib/"
  cp -r "$gt/googletest/include/gtest" "$gt/googlemock/include/gmock" "$stage/include/"
  lib_done

  lib_start stb
  # stb's resizer is one header; its implementation is compiled here.
  cp /usr/include/stb/stb_image_resize.h "$stage/include/"
  printf '#define STB_IMAGE_RESIZE_IMPLEMENTATION\n#include "stb_image_resize.h"\n' >"$work/stb.c"
  c_lib "$work" stb stb
  lib_done

  lib_start openssl
  # OpenSSL: libcrypto and libssl alone, without what the programs do not use; DTLS and its
  # SRTP keys stay, for the voice helper's WebRTC. The default configuration file is not read.
  # AES, GCM and the SHA digests keep -O2 (after Configure, in its makefile).
  (cd "$work/openssl" &&
    logged _configure.log ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
      --prefix="$stage" --libdir=lib no-shared no-module no-legacy no-dso no-engine no-autoload-config no-tests \
      no-ui-console no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-ct no-des no-dsa \
      no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-rc2 no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-siv \
      no-sm2 no-sm3 no-sm4 no-srp no-ts no-whirlpool no-ssl3 no-nextprotoneg no-rfc3779 no-ec2m -O1 &&
    { grep -q '^CFLAGS=.*-O1' Makefile || { echo "test-windows: OpenSSL's CFLAGS lack -O1" >&2; exit 1; }; } &&
    printf '%s: CFLAGS += -O2\n' 'crypto/aes/%.obj crypto/sha/%.obj crypto/modes/%.obj providers/implementations/digests/%.obj' \
      'providers/implementations/ciphers/libdefault-lib-cipher_aes%.obj' >>Makefile &&
    logged _build.log make -j "$jobs" build_libs &&
    logged _install.log make install_dev)
  lib_done

  lib_start libsodium
  # libsodium without crypto_pwhash: Argon2 is the reference library's (below), whose
  # function names libsodium's copy of it repeats. Its start-up's choice among Argon2
  # implementations has nothing to choose.
  local na=$work/sodium/src/libsodium
  cp "$work/sodium/builds/msvc/version.h" "$na/include/sodium/"
  printf 'int _crypto_pwhash_argon2_pick_best_implementation(void) { return 0; }\n' >"$na/no_pwhash.c"
  local sodium_cflags="-DCONFIGURED=1 -DSODIUM_STATIC -DNATIVE_LITTLE_ENDIAN -DHAVE_TI_MODE -DHAVE_CPUID -DHAVE_MMINTRIN_H
    -DHAVE_EMMINTRIN_H -DHAVE_PMMINTRIN_H -DHAVE_TMMINTRIN_H -DHAVE_SMMINTRIN_H -DTLS=_Thread_local -I$na/include/sodium"
  # BLAKE2b, which hashes the items, with -O2; the rest with -O1, into the same library.
  cflags=$sodium_cflags opt=-O1 c_lib "$na" sodium $(cd "$na" &&
    find . -name '*.c' ! -path './crypto_pwhash/*' ! -path './crypto_generichash/*' | sed 's|^\./||; s|\.c$||' | sort)
  cflags=$sodium_cflags c_lib "$na" sodium $(cd "$na" && find ./crypto_generichash -name '*.c' | sed 's|^\./||; s|\.c$||' | sort)
  cp -r "$na/include/sodium.h" "$na/include/sodium" "$stage/include/"
  rm -rf "$stage/include/sodium/private"
  lib_done

  lib_start argon2
  # The reference Argon2. The archive lacks the original tarball of Debian's argon2 source;
  # cryptsetup's source carries the same library.
  local a2=$work/cryptsetup/lib/crypto_backend/argon2
  cflags="-I$a2/blake2" c_lib "$a2" argon2 argon2 core encoding thread opt blake2/blake2b
  cp "$a2/argon2.h" "$stage/include/"
  lib_done

  lib_start boost_url
  # Boost and nlohmann/json are headers, the same on every platform: Debian's, through links.
  # Boost.URL's compiled part is built once.
  ln -s /usr/include/boost "$stage/include/boost"
  ln -s /usr/include/nlohmann "$stage/include/nlohmann"
  printf '#include <boost/url/src.hpp>\n' >"$work/boost_url.cpp"
  logged "$work/boost_url.log" x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -I"$stage/include" \
    -c "$work/boost_url.cpp" -o "$work/boost_url.o"
  x86_64-w64-mingw32-ar rcs "$stage/lib/libboost_url.a" "$work/boost_url.o"
  lib_done

  lib_start curl
  # libcurl for HTTP and HTTPS alone, over OpenSSL (the client adds certificates to
  # OpenSSL's store). Its makefile for MinGW needs no configure checks.
  mkdir -p "$work/curl/lib/x86_64-w64-mingw32"
  # The sources of the other protocols, TLS back ends and ways to log in compile to nothing here.
  local skip=" amigaos asyn-ares c-hyper curl_des curl_fnmatch curl_gssapi curl_ntlm_core curl_ntlm_wb curl_path
    curl_range curl_rtmp curl_sasl curl_sspi dict file fileinfo ftp ftplistparser gopher h2h3 hostip4 hostsyn
    http_negotiate http_ntlm imap inet_ntop inet_pton krb5 ldap memdebug mqtt openldap pingpong pop3 psl rtsp smb
    smtp socks_gssapi socks_sspi strtok telnet tftp wildcard "
  local curl_src=(vtls/{hostcheck,keylog,openssl,vtls}.c vauth/{cram,digest,vauth}.c vquic/vquic.c) f
  for f in "$work"/curl/lib/*.c; do
    f=$(basename "$f")
    [[ ${skip//$'\n'/ } == *" ${f%.c} "* ]] || curl_src+=("$f")
  done
  # Every source starts with curl_setup.h, whose Windows and OpenSSL headers took most of
  # each compile: it is precompiled once, with the same flags, before the objects.
  (cd "$work/curl/lib" &&
    printf '$(libcurl_a_OBJECTS): curl_setup.h.gch\ncurl_setup.h.gch: curl_setup.h\n\t%s\n' \
      '$(CC) -W -Wall $(CFLAGS) $(CPPFLAGS) -x c-header $< -o $@' >_pch.mk &&
    logged _build.log env CC=gcc-posix CFLAGS="-O1 -Winvalid-pch" CPPFLAGS="-DCURL_STATICLIB -DHTTP_ONLY -DCURL_DISABLE_NTLM" \
      make -f Makefile.mk -f _pch.mk -j "$jobs" CROSSPREFIX=x86_64-w64-mingw32- CFG=-ssl-ipv6 OPENSSL_PATH="$stage" \
      CSOURCES="${curl_src[*]}" libcurl.a)
  cp "$work/curl/lib/libcurl.a" "$stage/lib/"
  mkdir -p "$stage/include/curl"
  cp "$work/curl/include/curl/"*.h "$stage/include/curl/"
  lib_done

  lib_start minizip
  # minizip, zlib's zip and unzip, with its Win32 file functions (wide file names).
  opt=-O1 c_lib "$work/minizip" minizip ioapi iowin32 mztools unzip zip
  mkdir -p "$stage/include/minizip"
  cp "$work/minizip/"{crypt,ioapi,iowin32,mztools,unzip,zip}.h "$stage/include/minizip/"
  lib_done
}
