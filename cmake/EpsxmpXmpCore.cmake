# The XMP parser of the Windows build: Exempi's XMP core and the expat it parses XML with, built
# as two static libraries (epsxmp_xmpcore, epsxmp_expat) from Debian's source packages, which
# scripts/fetch-xmp-source.sh unpacks (scripts/setup.sh test runs it). Only the parts that parse
# a packet and walk its properties are built; the file handlers and Exempi's C interface (which
# needs them) are not. The objects and libraries live in this build tree, so a rebuild compiles
# them again only when they change.
#
# Exempi's own build cannot target mingw-w64 (its configure takes every vendor but Apple for
# UNIX), so the sources are listed here with the definitions of its Windows build. Linux links
# Debian's libexempi, made from the same source package.

if(DEFINED ENV{EPSXMP_SOURCE_CACHE})
  set(xmp_source_default "$ENV{EPSXMP_SOURCE_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(xmp_source_default "$ENV{XDG_CACHE_HOME}/epsxmp/debian-source")
else()
  set(xmp_source_default "$ENV{HOME}/.cache/epsxmp/debian-source")
endif()
set(EPSXMP_XMP_SOURCE_DIR "${xmp_source_default}" CACHE PATH
  "Where scripts/fetch-xmp-source.sh unpacked Debian's exempi and expat source packages")
set(exempi_dir "${EPSXMP_XMP_SOURCE_DIR}/exempi")
set(expat_dir "${EPSXMP_XMP_SOURCE_DIR}/expat/expat")
if(NOT EXISTS "${exempi_dir}/XMPCore/source/XMPMeta.cpp" OR NOT EXISTS "${expat_dir}/lib/xmlparse.c")
  message(FATAL_ERROR "The sources of the XMP parser are not in ${EPSXMP_XMP_SOURCE_DIR}: run "
    "scripts/fetch-xmp-source.sh (scripts/setup.sh test does), or set EPSXMP_XMP_SOURCE_DIR.")
endif()
file(STRINGS "${exempi_dir}/debian/changelog" exempi_release LIMIT_COUNT 1)
file(STRINGS "${expat_dir}/../debian/changelog" expat_release LIMIT_COUNT 1)
string(REGEX MATCH "\\(([^)]*)\\)" exempi_release "${exempi_release}")
set(exempi_release "${CMAKE_MATCH_1}")
string(REGEX MATCH "\\(([^)]*)\\)" expat_release "${expat_release}")
set(expat_release "${CMAKE_MATCH_1}")
message(STATUS "XMP parser: exempi ${exempi_release}, expat ${expat_release} from ${EPSXMP_XMP_SOURCE_DIR}")

set(shim_dir "${CMAKE_CURRENT_BINARY_DIR}/xmp-core-shims")

# expat: the configuration Debian's libexpat1 is built with (DTD, namespaces, 1024 bytes of
# context), for a little-endian Windows target.
file(WRITE "${shim_dir}/expat_config.h.in" [=[
#ifndef EXPAT_CONFIG_H
#define EXPAT_CONFIG_H 1
#define BYTEORDER 1234
#define HAVE_INTTYPES_H 1
#define HAVE_MEMORY_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_STRINGS_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define STDC_HEADERS 1
#define XML_CONTEXT_BYTES 1024
#define XML_DTD 1
#define XML_NS 1
#endif
]=])
configure_file("${shim_dir}/expat_config.h.in" "${shim_dir}/expat_config.h" COPYONLY)
add_library(epsxmp_expat STATIC
  "${expat_dir}/lib/xmlparse.c" "${expat_dir}/lib/xmlrole.c" "${expat_dir}/lib/xmltok.c")
# Not the project's warnings: this is someone else's code, built as its makers build it.
set_target_properties(epsxmp_expat PROPERTIES COMPILE_OPTIONS "" C_STANDARD 99 C_EXTENSIONS ON)
target_compile_options(epsxmp_expat PRIVATE -O2 -g0 -w)
target_compile_definitions(epsxmp_expat PRIVATE HAVE_EXPAT_CONFIG_H=1 XML_STATIC=1 NDEBUG)
target_include_directories(epsxmp_expat PRIVATE "${shim_dir}" PUBLIC "${expat_dir}/lib")

# XMP core. Its sources include <Windows.h>, which mingw-w64 spells in lower case, and rely on
# the empty annotation macros that its SuppressSAL.h defines only off Windows; mingw-w64's
# headers define some of them, so each is defined only where missing.
file(WRITE "${shim_dir}/case/Windows.h.in" "#include <windows.h>\n")
configure_file("${shim_dir}/case/Windows.h.in" "${shim_dir}/case/Windows.h" COPYONLY)
file(STRINGS "${exempi_dir}/source/SuppressSAL.h" sal_lines REGEX "^#define _[A-Za-z_]+")
set(sal_shim "/* The annotation macros of SuppressSAL.h that mingw-w64 does not define. */\n")
foreach(line IN LISTS sal_lines)
  string(REGEX MATCH "^#define (_[A-Za-z_]+)" name "${line}")
  string(APPEND sal_shim "#ifndef ${CMAKE_MATCH_1}\n${line}\n#endif\n")
endforeach()
file(WRITE "${shim_dir}/sal_shim.h.in" "${sal_shim}")
configure_file("${shim_dir}/sal_shim.h.in" "${shim_dir}/sal_shim.h" COPYONLY)

set(xmp_core_sources "")
foreach(name IN ITEMS ExpatAdapter WXMPIterator WXMPUtils XMPIterator XMPMeta-GetSet XMPMeta-Serialize
                      XMPUtils-FileInfo ParseRDF WXMPMeta XMPCore_Impl XMPMeta XMPMeta-Parse XMPUtils)
  list(APPEND xmp_core_sources "${exempi_dir}/XMPCore/source/${name}.cpp")
endforeach()
foreach(name IN ITEMS UnicodeConversions XML_Node XMP_LibUtils)
  list(APPEND xmp_core_sources "${exempi_dir}/source/${name}.cpp")
endforeach()
# The core's MD5 (used for the digests of legacy metadata).
list(APPEND xmp_core_sources "${exempi_dir}/third-party/zuid/interfaces/MD5.cpp")
add_library(epsxmp_xmpcore STATIC ${xmp_core_sources})
set_target_properties(epsxmp_xmpcore PROPERTIES COMPILE_OPTIONS "" CXX_STANDARD 11 CXX_EXTENSIONS OFF)
target_compile_options(epsxmp_xmpcore PRIVATE -O2 -g0 -w -funsigned-char -fexceptions
  "SHELL:-include ${shim_dir}/sal_shim.h")
target_compile_definitions(epsxmp_xmpcore
  PUBLIC WIN_ENV=1 XMP_StaticBuild=1
  PRIVATE XMP_IMPL=1 XMP_ClientBuild=0 BanAllEntityUsage=1 HAVE_EXPAT_CONFIG_H=1 XML_STATIC=1 NDEBUG)
target_include_directories(epsxmp_xmpcore PRIVATE "${exempi_dir}" "${shim_dir}/case")
target_include_directories(epsxmp_xmpcore SYSTEM PUBLIC "${exempi_dir}/public/include")
target_link_libraries(epsxmp_xmpcore PRIVATE epsxmp_expat)
