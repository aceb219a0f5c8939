# The glib group of the Windows libraries (sourced by scripts/test-windows): GLib with
# GObject and GIO, and what it needs: libffi, PCRE2 and a libintl that leaves messages
# untranslated. The GUI libraries and the voice stack build on it. It needs zlib of base.
glib_needs="base"
glib_key_files=""
glib_steps="fetch_sources pc_setup meson_list meson_lib cpu_ticks lib_start lib_done"

build_glib() {
  fetch_sources libffi:ffi pcre2:pcre2 glib2.0:glib
  mkdir -p "$stage/lib/pkgconfig"

  lib_start libffi
  # libffi for x86_64 Windows, without its configure: the header and settings it would write.
  local ffi=$work/ffi
  sed -e 's/@VERSION@/3.4.4/; s/@TARGET@/X86_WIN64/g; s/@HAVE_LONG_DOUBLE@/1/; s/@FFI_EXEC_TRAMPOLINE_TABLE@/0/' \
    "$ffi/include/ffi.h.in" >"$ffi/include/ffi.h"
  cp "$ffi/src/x86/ffitarget.h" "$ffi/include/"
  {
    printf '#define %s 1\n' HAVE_ALLOCA HAVE_INTTYPES_H HAVE_MEMCPY HAVE_STDINT_H HAVE_STDIO_H HAVE_STDLIB_H \
      HAVE_STRINGS_H HAVE_STRING_H HAVE_SYS_STAT_H HAVE_SYS_TYPES_H HAVE_UNISTD_H HAVE_LONG_DOUBLE \
      HAVE_AS_X86_PCREL STDC_HEADERS
    printf '#define SIZEOF_DOUBLE 8\n#define SIZEOF_LONG_DOUBLE 16\n#define SIZEOF_SIZE_T 8\n'
    printf '#ifdef LIBFFI_ASM\n#define FFI_HIDDEN(name)\n#else\n#define FFI_HIDDEN\n#endif\n'
  } >"$ffi/fficonfig.h"
  cflags="-O1 -DFFI_STATIC_BUILD -I$ffi -I$ffi/include -I$ffi/src/x86" \
    c_lib "$ffi/src" ffi prep_cif types raw_api java_raw_api closures
  x86_64-w64-mingw32-gcc-posix -DFFI_STATIC_BUILD -I"$ffi" -I"$ffi/include" -c "$ffi/src/x86/win64.S" \
    -o "$ffi/win64.o"
  x86_64-w64-mingw32-gcc-posix -O1 -DFFI_STATIC_BUILD -I"$ffi" -I"$ffi/include" -I"$ffi/src/x86" \
    -c "$ffi/src/x86/ffiw64.c" -o "$ffi/ffiw64.o"
  x86_64-w64-mingw32-ar rs "$stage/lib/libffi.a" "$ffi/win64.o" "$ffi/ffiw64.o" 2>/dev/null
  cp "$ffi/include/ffi.h" "$ffi/include/ffitarget.h" "$stage/include/"
  printf 'prefix=%s\nName: libffi\nDescription: libffi\nVersion: 3.4.4\nLibs: -L${prefix}/lib -lffi\nCflags: -I${prefix}/include -DFFI_STATIC_BUILD\n' \
    "$stage" >"$stage/lib/pkgconfig/libffi.pc"

  lib_done

  lib_start pcre2
  # PCRE2, 8-bit code units, with Unicode and without its JIT, from its generic settings.
  local pc=$work/pcre2/src
  cp "$pc/config.h.generic" "$pc/config.h"
  cp "$pc/pcre2.h.generic" "$pc/pcre2.h"
  cp "$pc/pcre2_chartables.c.dist" "$pc/pcre2_chartables.c"
  cflags="-O1 -DHAVE_CONFIG_H -DPCRE2_CODE_UNIT_WIDTH=8 -DPCRE2_STATIC -DSUPPORT_UNICODE -DSUPPORT_PCRE2_8
    -DHAVE_STDINT_H -DHAVE_INTTYPES_H -DHAVE_LIMITS_H -DHAVE_MEMMOVE -DHAVE_STRERROR -DHAVE_WINDOWS_H" \
    c_lib "$pc" pcre2-8 pcre2_auto_possess pcre2_chartables pcre2_compile pcre2_config pcre2_context \
    pcre2_convert pcre2_dfa_match pcre2_error pcre2_extuni pcre2_find_bracket pcre2_jit_compile \
    pcre2_maketables pcre2_match pcre2_match_data pcre2_newline pcre2_ord2utf pcre2_pattern_info \
    pcre2_script_run pcre2_serialize pcre2_string_utils pcre2_study pcre2_substitute pcre2_substring \
    pcre2_tables pcre2_ucd pcre2_valid_utf pcre2_xclass
  cp "$pc/pcre2.h" "$stage/include/"
  printf 'prefix=%s\nName: libpcre2-8\nDescription: PCRE2\nVersion: 10.42\nLibs: -L${prefix}/lib -lpcre2-8\nCflags: -I${prefix}/include -DPCRE2_STATIC\n' \
    "$stage" >"$stage/lib/pkgconfig/libpcre2-8.pc"

  lib_done

  lib_start libintl
  # libintl: messages come back as they are. The format_arg attributes keep GLib's
  # -Werror=format-nonliteral content with translated formats.
  mkdir -p "$work/intl"
  cat >"$stage/include/libintl.h" <<'EOF'
#ifndef LIBINTL_H
#define LIBINTL_H
#include <locale.h>
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
char *gettext(const char *msgid) __attribute__((__format_arg__(1)));
char *dgettext(const char *domain, const char *msgid) __attribute__((__format_arg__(2)));
char *dcgettext(const char *domain, const char *msgid, int category) __attribute__((__format_arg__(2)));
char *ngettext(const char *msgid, const char *plural, unsigned long n)
    __attribute__((__format_arg__(1), __format_arg__(2)));
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n)
    __attribute__((__format_arg__(2), __format_arg__(3)));
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category)
    __attribute__((__format_arg__(2), __format_arg__(3)));
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dir);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
EOF
  cat >"$work/intl/intl.c" <<'EOF'
#include <libintl.h>
char *gettext(const char *msgid) { return (char *)msgid; }
char *dgettext(const char *domain, const char *msgid) { (void)domain; return (char *)msgid; }
char *dcgettext(const char *domain, const char *msgid, int category) { (void)domain; (void)category; return (char *)msgid; }
char *ngettext(const char *msgid, const char *plural, unsigned long n) { return (char *)(n == 1 ? msgid : plural); }
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n) {
  (void)domain;
  return (char *)(n == 1 ? msgid : plural);
}
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category) {
  (void)domain; (void)category;
  return (char *)(n == 1 ? msgid : plural);
}
char *textdomain(const char *domain) { return (char *)(domain ? domain : "messages"); }
char *bindtextdomain(const char *domain, const char *dir) { (void)domain; return (char *)dir; }
char *bind_textdomain_codeset(const char *domain, const char *codeset) { (void)domain; return (char *)codeset; }
EOF
  cflags=-O1 c_lib "$work/intl" intl intl

  lib_done

  lib_start glib
  # The libraries alone: neither the tools nor the fuzzers.
  sed -i "/^subdir('fuzzing')/d" "$work/glib/meson.build"
  cflags=-O1 targets="glib/libglib-2.0.a gobject/libgobject-2.0.a gio/libgio-2.0.a gmodule/libgmodule-2.0.a
    gthread/libgthread-2.0.a" meson_lib "$work/glib" -Dtests=false -Dnls=disabled -Dlibmount=disabled -Dselinux=disabled \
    -Dxattr=false -Dgtk_doc=false -Dman=false -Dsysprof=disabled -Dlibelf=disabled -Doss_fuzz=disabled \
    -Dglib_debug=disabled
  lib_done
}
