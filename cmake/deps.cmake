# The one place that decides how third-party libraries are linked.
#
# Start-up time is a contract: every shared library the binary needs costs time
# before main runs, for every command. So libraries are linked from their static
# archives where the distribution ships them, and header-only where it can be.
# A later module that needs a heavy library (network, TLS, gRPC, git) adds it
# here, as a static archive or behind a lazily loaded part, never as a plain
# shared dependency of the whole binary.

find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# A target here that names the headers it provides (VELMORA_HEADERS, prefixes
# of `#include <...>` paths) is held to the layering check like a module
# (cmake/layering.cmake): whoever includes them links it, publicly where a
# header of its own includes them. Where two targets provide the same
# headers, linking either will do.
set_property(TARGET GTest::gtest PROPERTY VELMORA_HEADERS gtest/)
set_property(TARGET GTest::gmock PROPERTY VELMORA_HEADERS gmock/)

# fmt: header-only, so no libfmt.so at start-up.
add_library(dep_fmt INTERFACE)
target_link_libraries(dep_fmt INTERFACE fmt::fmt-header-only)
set_property(TARGET dep_fmt PROPERTY VELMORA_HEADERS fmt/)

# velmora_pkg_config(var "pkg-config arguments" ...): sets each var (cached) to
# the list of flags pkg-config answers, asking all the questions at once. Over
# gRPC's packages every pkg-config run takes a second or more (it walks
# abseil's many package files), and pkg_check_modules makes some twenty runs
# per check: two checks were most of a configure's time.
function(velmora_pkg_config)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/velmora_pkg_config)
  file(MAKE_DIRECTORY ${dir})
  set(script "")
  set(asked)
  while(ARGN)
    list(POP_FRONT ARGN var args)
    if(DEFINED CACHE{${var}})
      continue()
    endif()
    string(APPEND script "('${PKG_CONFIG_EXECUTABLE}' ${args} >'${dir}/${var}.out' "
      "2>'${dir}/${var}.err'; echo $? >'${dir}/${var}.rc') & ")
    list(APPEND asked ${var})
  endwhile()
  if(NOT asked)
    return()
  endif()
  execute_process(COMMAND sh -c "${script}wait" COMMAND_ERROR_IS_FATAL ANY)
  foreach(var IN LISTS asked)
    file(READ ${dir}/${var}.rc rc)
    if(NOT rc STREQUAL "0\n")
      file(READ ${dir}/${var}.err err)
      message(FATAL_ERROR "pkg-config could not answer for ${var}:\n${err}")
    endif()
    file(READ ${dir}/${var}.out out)
    string(STRIP "${out}" out)
    separate_arguments(flags UNIX_COMMAND "${out}")
    set(${var} "${flags}" CACHE INTERNAL "pkg-config's answer")
  endforeach()
endfunction()

# velmora_static_dep(NAME target PKG pkg-config-name ARCHIVE libx.a)
function(velmora_static_dep)
  cmake_parse_arguments(D "" "NAME;PKG;ARCHIVE" "" ${ARGN})
  pkg_check_modules(${D_NAME}_pc REQUIRED ${D_PKG})
  find_library(${D_NAME}_archive NAMES ${D_ARCHIVE} HINTS ${${D_NAME}_pc_LIBRARY_DIRS} REQUIRED)
  add_library(${D_NAME} INTERFACE)
  target_include_directories(${D_NAME} INTERFACE ${${D_NAME}_pc_INCLUDE_DIRS})
  target_link_libraries(${D_NAME} INTERFACE ${${D_NAME}_archive})
endfunction()

# libyaml: the YAML grammar, and its error texts, of the Go library it was ported to.
velmora_static_dep(NAME dep_yaml PKG yaml-0.1 ARCHIVE libyaml.a)
set_property(TARGET dep_yaml PROPERTY VELMORA_HEADERS yaml.h)

# The C++ runtime is linked in as well: loading libstdc++.so costs more at start-up
# than the whole of the tool's own start-up work.
add_link_options($<$<NOT:$<BOOL:${VELMORA_SANITIZE}>>:-static-libstdc++> -static-libgcc)

# cmark-gfm parses the Markdown of long help texts. The GFM extensions (tables,
# strikethrough, task lists) ship no pkg-config file; their archive comes first
# because it needs the core's symbols.
velmora_static_dep(NAME dep_cmark PKG libcmark-gfm ARCHIVE libcmark-gfm.a)
find_library(dep_cmark_extensions_archive NAMES libcmark-gfm-extensions.a
  HINTS ${dep_cmark_pc_LIBRARY_DIRS} REQUIRED)
add_library(dep_cmark_gfm INTERFACE)
target_link_libraries(dep_cmark_gfm INTERFACE ${dep_cmark_extensions_archive} dep_cmark)
target_compile_definitions(dep_cmark_gfm INTERFACE CMARK_GFM_STATIC_DEFINE
  CMARK_GFM_EXTENSIONS_STATIC_DEFINE)
set_property(TARGET dep_cmark_gfm PROPERTY VELMORA_HEADERS cmark-gfm)

# libcurl: its static archive needs archives the distribution does not ship
# (nghttp2, ssh2, psl, ldap, gssapi), so the binary does not link it at all.
# platform/http loads libcurl.so.4 with dlopen when the first network transport
# is made; only the headers are used at build time. The run-time package is
# libcurl4, which libcurl4-openssl-dev pulls in.
pkg_check_modules(dep_curl_pc REQUIRED libcurl)
add_library(dep_curl_headers INTERFACE)
target_include_directories(dep_curl_headers INTERFACE ${dep_curl_pc_INCLUDE_DIRS})
set_property(TARGET dep_curl_headers PROPERTY VELMORA_HEADERS curl/)

# jemalloc, the allocator of the tool's programs (platform/heap), from its
# static archive, so that it needs no shared library at start-up. The
# programs' own malloc and operator new (platform/heap/heap.cpp) serve the
# start of a process from a small heap of their own and hand everything after
# it to jemalloc, so the archive is linked from a copy whose entry points
# malloc, free and their kin are renamed velmora_je_<name>, and without its
# operator new and delete (its member jemalloc_cpp), which heap.cpp defines,
# and without the constructor that would set jemalloc up before main (its only
# static initialiser): it sets itself up on the first request it serves.
pkg_check_modules(dep_jemalloc_pc REQUIRED jemalloc)
find_library(dep_jemalloc_archive NAMES libjemalloc_pic.a HINTS ${dep_jemalloc_pc_LIBRARY_DIRS}
  REQUIRED)
set(dep_jemalloc_renamed ${CMAKE_BINARY_DIR}/deps/libjemalloc_velmora.a)
set(dep_jemalloc_redefines)
foreach(sym malloc calloc realloc free posix_memalign aligned_alloc memalign valloc
    malloc_usable_size)
  list(APPEND dep_jemalloc_redefines --redefine-sym=${sym}=velmora_je_${sym})
endforeach()
add_custom_command(OUTPUT ${dep_jemalloc_renamed}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/deps
  COMMAND ${CMAKE_OBJCOPY} ${dep_jemalloc_redefines} --remove-section=.init_array
    ${dep_jemalloc_archive} ${dep_jemalloc_renamed}.tmp
  COMMAND ${CMAKE_AR} d ${dep_jemalloc_renamed}.tmp jemalloc_cpp.pic.o
  COMMAND ${CMAKE_COMMAND} -E rename ${dep_jemalloc_renamed}.tmp ${dep_jemalloc_renamed}
  DEPENDS ${dep_jemalloc_archive}
  COMMENT "Renaming the entry points of jemalloc's archive"
  VERBATIM)
add_custom_target(dep_jemalloc_archive_renamed DEPENDS ${dep_jemalloc_renamed})
add_library(dep_jemalloc_static STATIC IMPORTED GLOBAL)
set_target_properties(dep_jemalloc_static PROPERTIES IMPORTED_LOCATION ${dep_jemalloc_renamed})
add_dependencies(dep_jemalloc_static dep_jemalloc_archive_renamed)
add_library(dep_jemalloc INTERFACE)
target_link_libraries(dep_jemalloc INTERFACE dep_jemalloc_static Threads::Threads
  ${CMAKE_DL_LIBS} m)

# OpenSSL for test peers only (the stand-in API server's TLS and its generated
# certificate authority): those programs are not the tool, so shared is fine.
find_package(OpenSSL REQUIRED)
add_library(dep_openssl_test INTERFACE)
target_link_libraries(dep_openssl_test INTERFACE OpenSSL::SSL OpenSSL::Crypto)
set_property(TARGET dep_openssl_test PROPERTY VELMORA_HEADERS openssl/)

# OpenSSL's libcrypto for digests (SHA-256), from its static archive.
velmora_static_dep(NAME dep_crypto PKG libcrypto ARCHIVE libcrypto.a)
set_property(TARGET dep_crypto PROPERTY VELMORA_HEADERS openssl/)

# zlib compresses and decompresses gzip streams (image layers, package files).
velmora_static_dep(NAME dep_zlib PKG zlib ARCHIVE libz.a)
set_property(TARGET dep_zlib PROPERTY VELMORA_HEADERS zlib.h)

# libgit2: its static archive needs GSSAPI, which ships no archive, so the binary
# does not link it. platform/git loads libgit2.so.1.5 with dlopen on the first
# clone; only the headers are used at build time. The run-time package is
# libgit2-1.5, which libgit2-dev pulls in.
pkg_check_modules(dep_git2_pc REQUIRED libgit2)
add_library(dep_git2_headers INTERFACE)
target_include_directories(dep_git2_headers INTERFACE ${dep_git2_pc_INCLUDE_DIRS})
set_property(TARGET dep_git2_headers PROPERTY VELMORA_HEADERS git2.h git2/)

# RE2 runs the regular expressions of CEL (matches, find, findAll), from its
# static archive; it needs the threads library.
velmora_static_dep(NAME dep_re2_archive PKG re2 ARCHIVE libre2.a)
add_library(dep_re2 INTERFACE)
target_link_libraries(dep_re2 INTERFACE dep_re2_archive Threads::Threads)
set_property(TARGET dep_re2 PROPERTY VELMORA_HEADERS re2/)

# protobuf and gRPC: their shared libraries pull in dozens more (abseil, re2,
# c-ares...), so the binary links neither. The protocol library that the tool
# opens with dlopen when it first renders (proto/CMakeLists.txt) links them, as
# do test programs that serve or call the protocols. protoc and its gRPC plugin
# compile the .proto files at build time. gRPC without TLS: every peer of the
# protocols is on this machine, and the protocols' servers are plain text.
velmora_pkg_config(
  dep_protobuf_cflags "--cflags protobuf"
  dep_protobuf_libs "--libs protobuf"
  dep_grpcpp_cflags "--cflags grpc++_unsecure"
  dep_grpcpp_libs "--libs grpc++_unsecure"
  dep_grpcpp_static_includes "--cflags-only-I grpc++_unsecure grpc_unsecure protobuf"
  dep_grpcpp_static_libs "--static --libs grpc++_unsecure grpc_unsecure protobuf")
add_library(dep_protobuf INTERFACE)
target_compile_options(dep_protobuf INTERFACE ${dep_protobuf_cflags})
target_link_libraries(dep_protobuf INTERFACE ${dep_protobuf_libs})
add_library(dep_grpcpp INTERFACE)
target_compile_options(dep_grpcpp INTERFACE ${dep_grpcpp_cflags})
target_link_libraries(dep_grpcpp INTERFACE ${dep_grpcpp_libs} dep_protobuf)
set_property(TARGET dep_protobuf PROPERTY VELMORA_HEADERS google/protobuf/)
set_property(TARGET dep_grpcpp PROPERTY VELMORA_HEADERS grpcpp/ grpc/ google/protobuf/)
# The same from their static archives, for the test programs that are packed
# into container images (the stand-in core engine, the test function): a
# program linked with -static needs nothing else in its image.
add_library(dep_grpcpp_static INTERFACE)
target_compile_options(dep_grpcpp_static INTERFACE ${dep_grpcpp_static_includes})
target_link_options(dep_grpcpp_static INTERFACE -static)
target_link_libraries(dep_grpcpp_static INTERFACE -Wl,--start-group
  ${dep_grpcpp_static_libs} -lupb -lcares -lre2 -laddress_sorting -lz
  -Wl,--end-group -lpthread)
set_property(TARGET dep_grpcpp_static PROPERTY VELMORA_HEADERS grpcpp/ grpc/ google/protobuf/)
find_program(VELMORA_PROTOC protoc REQUIRED)
find_program(VELMORA_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# velmora_shared_libstdcxx(target): `target` links the C++ runtime as a shared
# library. Whatever links libprotobuf or libgrpc++ must, so that they and the
# target's own code share one runtime rather than splitting its symbols
# between a static copy and the shared one those libraries load.
function(velmora_shared_libstdcxx target)
  get_target_property(options ${target} LINK_OPTIONS)
  if(options)
    list(FILTER options EXCLUDE REGEX "static-libstdc\\+\\+")
    set_property(TARGET ${target} PROPERTY LINK_OPTIONS "${options}")
  endif()
endfunction()
