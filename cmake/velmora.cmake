# Module and test helpers. Every directory is one static library named after its
# path (platform/json -> platform_json); its DEPS are its allowed imports, and
# the layering check (cmake/layering.cmake) holds every target to them.
#
# The helpers also decide how the build keeps its cost down, so that a new
# module gets the same without doing anything:
# - unity builds (VELMORA_UNITY_BUILD, on by default): a target's sources are
#   compiled a few at a time as one unit, so shared headers are read and shared
#   templates instantiated once per unit. Names at file scope (an anonymous
#   namespace, static functions, using-declarations) are then shared by the
#   sources of a unit, as are the namespaces they open. Where this breaks the
#   build (a redefinition, an ambiguous call, a qualified name now found in a
#   namespace another source opened), opt out cheaply instead of renaming: NO_UNITY on velmora_module or velmora_test
#   compiles that target's sources one by one, and
#     set_source_files_properties(a.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
#   (in the directory that defines the target; elsewhere add
#   TARGET_DIRECTORY target, as for sources added with target_sources) takes
#   out a single source.
# - precompiled headers: the standard library's common headers for every
#   target, and the test framework's for every test, each parsed once per build.
#   NO_PCH on velmora_module or velmora_test goes without (for a target where
#   g++ 12 reports false -Warray-bounds faults with the header, not without).
# - typed API records: a header that declares records also declares their
#   tables built in its library's source (VELMORA_KUBE_RECORD_EXTERN and
#   _INSTANCE, platform/kube/field.h), so that the many sources that decode or
#   encode a kind do not each compile its table and member operations.
# - the Check build type, the one the test script builds: -Og without debug
#   information (with a sanitizer, -O0 and line tables, so that reports still
#   name files and lines). Tests run against the same code and warnings as any
#   other build; only optimisation and debug information are cheaper.

option(VELMORA_UNITY_BUILD "Compile each target's sources in unity batches" ON)

# The LLVM linker, where it is installed, links the many test programs in a
# third of the time the default one takes.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VELMORA_HAVE_LLD)
if(VELMORA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # Every function in a section of its own, so that the link of the tool can
  # lay out the code its start runs side by side (cmd/velmora/startup.order):
  # a start then touches a few pages of code instead of pages all over its
  # 12 MB. The sanitizer build links no tool.
  if(NOT VELMORA_SANITIZE)
    add_compile_options(-ffunction-sections)
  endif()
endif()

set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wno-missing-field-initializers)
if(VELMORA_WERROR)
  # g++ 12 reports maybe-uninitialized falsely for engaged std::optional and
  # std::variant members at -O2; it stays a warning, not an error.
  list(APPEND VELMORA_WARNINGS -Werror -Wno-error=maybe-uninitialized)
endif()

if(VELMORA_SANITIZE)
  # Undefined behaviour stops the program at a trap instruction, which the
  # address sanitizer reports with the stack of the faulting line
  # (handle_sigill, set for every test below). The reporting runtime would
  # name the fault in words, but the records it needs, one per check, are most
  # of an instrumented program's data (160 MB of a command-tree test program),
  # which every test process registers and the leak checker scans at exit;
  # they also cost a seventh of the build. g++ drops the check of dynamic
  # types (vptr) in this mode, as it needs the runtime.
  add_compile_options(-fsanitize=address,undefined -fsanitize-undefined-trap-on-error
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Instrumented at -O0, a test program holds many pointers in its data (the
  # address sanitizer's descriptions of each global), which a position
  # independent program relocates at every start, once for each of the
  # thousand test processes. Executables of this build are not position
  # independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  set(CMAKE_CXX_FLAGS_CHECK "-O0 -g1")
else()
  # At -Og g++ 12 loses track of std::stop_source's own construction and
  # reports its members as maybe uninitialized; the optimised builds still
  # report the warning.
  set(CMAKE_CXX_FLAGS_CHECK "-Og -Wno-maybe-uninitialized")
endif()

# ccache caches compilations that use a precompiled header only when told that
# the header's own compile-time macros may be ignored.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# The holders of the precompiled headers. A target reuses one (REUSE_FROM)
# only when it is compiled with the same options, so each holder is compiled
# like the targets that reuse it: with the warnings of a module, or of a test
# and the test framework's definitions, and position independent or not.
set(VELMORA_PCH_STD <algorithm> <cstdint> <expected> <functional> <map> <memory> <optional>
    <span> <string> <string_view> <utility> <variant> <vector>)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/velmora_pch.cpp CONTENT "")
function(velmora_pch_holder name)
  cmake_parse_arguments(H "PIC;TEST" "" "" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/velmora_pch.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${H_PIC})
  if(H_TEST)
    target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} -Wno-conversion)
    target_link_libraries(${name} PRIVATE GTest::gtest)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> ${VELMORA_PCH_STD})
  else()
    target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
    target_precompile_headers(${name} PRIVATE ${VELMORA_PCH_STD})
  endif()
endfunction()
velmora_pch_holder(velmora_pch_module)
velmora_pch_holder(velmora_pch_module_pic PIC)
velmora_pch_holder(velmora_pch_test TEST)

# Picks a target's holder once every directory has been read, since another
# directory may still make the target position independent; a test made so
# goes without one.
function(velmora_reuse_pch target kind)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(kind STREQUAL "module")
    if(pic)
      target_precompile_headers(${target} REUSE_FROM velmora_pch_module_pic)
    else()
      target_precompile_headers(${target} REUSE_FROM velmora_pch_module)
    endif()
  elseif(NOT pic)
    target_precompile_headers(${target} REUSE_FROM velmora_pch_test)
  endif()
endfunction()

# velmora_cost_controls(TARGET module|test): unity batches and a precompiled
# header. A unity batch compiles a source file as an included one, for which
# g++ warns about records that hold types of the anonymous namespace, as it
# would for a header (-Wsubobject-linkage); in a source file that is no fault.
# NO_UNITY compiles the target's sources one by one; NO_PCH goes without the
# precompiled header (with it, g++ 12 at -O2 reports false bounds faults in
# some inlined string code).
function(velmora_cost_controls target kind)
  cmake_parse_arguments(C "NO_UNITY;NO_PCH" "" "" ${ARGN})
  # A single source gains nothing from a batch.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  set(unity ${VELMORA_UNITY_BUILD})
  if(C_NO_UNITY OR count LESS 2)
    set(unity OFF)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE 8)
  if(unity)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(C_NO_PCH)
    return()
  endif()
  # The call is written out now, as deferred calls read variables when they run.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
    CALL velmora_reuse_pch [[${target}]] [[${kind}]])")
endfunction()

# velmora_module(NAME name [SRCS a.cpp ...] [HDRS a.h ...] [DEPS target ...]
#                [PUBLIC_DEPS target ...] [LINK_DEPS target ...] [NO_UNITY] [NO_PCH])
# DEPS are the modules the sources include, linked privately; PUBLIC_DEPS
# those the module's headers include, which whoever links the module gets as
# well; LINK_DEPS what is linked for another reason than an include (the
# layering check asks nothing of them, and its fix keeps them). A module of
# headers only lists them in HDRS, and all of its deps are public. The
# layering check (cmake/layering.cmake) runs before the module is built.
function(velmora_module)
  cmake_parse_arguments(M "NO_UNITY;NO_PCH" "NAME" "SRCS;HDRS;DEPS;PUBLIC_DEPS;LINK_DEPS"
    ${ARGN})
  set(controls)
  if(M_NO_UNITY)
    set(controls NO_UNITY)
  endif()
  if(M_NO_PCH)
    list(APPEND controls NO_PCH)
  endif()
  if(M_SRCS)
    add_library(${M_NAME} STATIC ${M_SRCS})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${M_NAME} PRIVATE ${VELMORA_WARNINGS})
    target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS} ${M_LINK_DEPS})
    velmora_cost_controls(${M_NAME} module ${controls})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_PUBLIC_DEPS} ${M_DEPS} ${M_LINK_DEPS})
  endif()
  list(TRANSFORM M_HDRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set_target_properties(${M_NAME} PROPERTIES VELMORA_KIND module VELMORA_HDRS "${M_HDRS}")
  add_dependencies(${M_NAME} velmora_layering)
endfunction()

# Where the Docker daemons that a test run shares say where they are, and how
# many there are. Each test that takes the dockerd lock gets one of them as a
# ctest resource: ctest runs with --resource-spec-file naming the file written
# here (scripts/test.sh does), which lists one `dockerd` resource per daemon,
# and runs as many such tests at once as there are daemons. Without the file a
# test borrows daemon 0 and waits for the one before it to give it back.
set(VELMORA_TEST_DOCKERD_STATE ${PROJECT_BINARY_DIR}/test-dockerd.json)
set(VELMORA_TEST_DOCKERDS 3 CACHE STRING "How many Docker daemons a test run shares (1 to 16)")
if(NOT VELMORA_TEST_DOCKERDS MATCHES "^[0-9]+$" OR VELMORA_TEST_DOCKERDS LESS 1
   OR VELMORA_TEST_DOCKERDS GREATER 16)
  message(FATAL_ERROR "VELMORA_TEST_DOCKERDS is 1 to 16, not ${VELMORA_TEST_DOCKERDS}")
endif()
set(VELMORA_TEST_RESOURCES ${PROJECT_BINARY_DIR}/test-resources.json)
set(dockerds)
math(EXPR last "${VELMORA_TEST_DOCKERDS} - 1")
foreach(i RANGE ${last})
  list(APPEND dockerds "{\"id\": \"${i}\", \"slots\": 1}")
endforeach()
list(JOIN dockerds ", " dockerds)
file(CONFIGURE OUTPUT ${VELMORA_TEST_RESOURCES} CONTENT
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"dockerd\": [${dockerds}]}]}\n")
unset(dockerds)
unset(last)

# velmora_test(NAME name SRCS a_test.cpp ... DEPS target ... [LINK_DEPS target ...]
#              [LABELS l ...] [RESOURCE_LOCK r ...] [LOCKED_CASES Suite.Case:Suite.* ...]
#              [NO_UNITY] [NO_PCH])
# DEPS are what the test's sources include (the layering check holds it to
# them); LINK_DEPS what it links for another reason. The test framework is
# linked to every test.
# Tests are discovered when ctest runs them, not at build time. Tests that
# name the same resource lock never run at the same time; the lock `dockerd`
# is the run's shared Docker daemons instead, one for each test at a time.
# With LOCKED_CASES (gtest filter
# patterns, "Suite.*" or "Suite.Case") only the cases they match take the
# locks (and the shared daemon's fixture); the binary's other cases run beside
# everything else, one ctest test each. The cases of one pattern run as one
# ctest test named after it (name.Suite), in one process, as gtest runs a
# suite: its fixture is set up once for them, not once for each, which is
# most of what a case costs the tests queued behind the lock.
function(velmora_test)
  cmake_parse_arguments(T "NO_UNITY;NO_PCH" "NAME"
    "SRCS;DEPS;LINK_DEPS;LABELS;RESOURCE_LOCK;LOCKED_CASES" ${ARGN})
  set(framework GTest::gtest GTest::gmock GTest::gtest_main)
  set(controls)
  if(T_NO_UNITY)
    set(controls NO_UNITY)
  endif()
  if(T_NO_PCH)
    list(APPEND controls NO_PCH)
  endif()
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  # A unit-tests-only build (the sanitizer build) defines integration tests but
  # neither builds nor registers them: their peers are not part of that build.
  # A build that skips unit tests (the one the test script runs beside the
  # sanitizer build, which runs them) does the same with unit tests.
  set(skipped OFF)
  if("unit" IN_LIST labels)
    set(skipped ${VELMORA_SKIP_UNIT_TESTS})
  elseif(VELMORA_UNIT_TESTS_ONLY)
    set(skipped ON)
  endif()
  if(skipped)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SRCS})
  else()
    add_executable(${T_NAME} ${T_SRCS})
  endif()
  target_compile_options(${T_NAME} PRIVATE ${VELMORA_WARNINGS} -Wno-conversion)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} ${T_LINK_DEPS} ${framework})
  set_target_properties(${T_NAME} PROPERTIES VELMORA_KIND test VELMORA_IMPLICIT_DEPS "${framework}")
  add_dependencies(${T_NAME} velmora_layering)
  velmora_cost_controls(${T_NAME} test ${controls})
  if(skipped)
    return()
  endif()
  set(properties LABELS "${labels}")
  if(VELMORA_SANITIZE)
    # The sanitizer runtime guesses the bounds of a shared library's dynamically
    # allocated thread-local block from the bytes before it when the block starts
    # 16 bytes into a page; inside our heap those bytes are an allocator header,
    # and the leak checker then scans a range near address zero and crashes at
    # exit. The leak checker counts what the dynamic linker allocates, these
    # blocks among them, as reachable and scans it whatever the guess says, so
    # the guess is switched off.
    list(APPEND properties ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0:handle_sigill=1")
  endif()
  set(locked ${properties})
  set(locks ${T_RESOURCE_LOCK})
  list(REMOVE_ITEM locks dockerd)
  if(locks)
    list(APPEND locked RESOURCE_LOCK "${locks}")
  endif()
  # The harness Docker daemons are ones the whole run shares (test/peers/dockerd.h).
  # The variable that names them keeps out of the tool's VELMORA_ prefix, whose
  # variables the tool hands on to the containers it runs.
  if("dockerd" IN_LIST T_RESOURCE_LOCK)
    list(APPEND locked RESOURCE_GROUPS dockerd:1 FIXTURES_REQUIRED dockerd
      ENVIRONMENT_MODIFICATION "TEST_DOCKERD_STATE=set:${VELMORA_TEST_DOCKERD_STATE}")
  endif()
  if(NOT T_LOCKED_CASES)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}."
      PROPERTIES ${locked}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  foreach(pattern IN LISTS T_LOCKED_CASES)
    string(REGEX REPLACE "\\.\\*$" "" group "${pattern}")
    add_test(NAME ${T_NAME}.${group} COMMAND ${T_NAME} --gtest_filter=${pattern}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    # A pattern that matches no case (or only skipped ones) passes nothing.
    set_tests_properties(${T_NAME}.${group} PROPERTIES ${locked}
      FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests\\.")
  endforeach()
  list(JOIN T_LOCKED_CASES ":" filter)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}."
    TEST_FILTER "-${filter}" PROPERTIES ${properties}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
