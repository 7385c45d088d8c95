# Module and test helpers. Every directory is one static library named after its
# path (platform/json -> platform_json); its DEPS are its allowed imports.

set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wno-missing-field-initializers)
if(VELMORA_WERROR)
  # g++ 12 reports maybe-uninitialized falsely for engaged std::optional and
  # std::variant members at -O2; it stays a warning, not an error.
  list(APPEND VELMORA_WARNINGS -Werror -Wno-error=maybe-uninitialized)
endif()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# velmora_module(NAME name SRCS a.cpp ... [HDRS only] DEPS target ...)
function(velmora_module)
  cmake_parse_arguments(M "" "NAME" "SRCS;DEPS" ${ARGN})
  if(M_SRCS)
    add_library(${M_NAME} STATIC ${M_SRCS})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${M_NAME} PRIVATE ${VELMORA_WARNINGS})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
endfunction()

# velmora_test(NAME name SRCS a_test.cpp ... DEPS target ... [LABELS l ...]
#              [RESOURCE_LOCK r ...])
# Tests are discovered when ctest runs them, not at build time. Tests that
# name the same resource lock never run at the same time (the harness Docker
# daemon: one on the machine at a time).
function(velmora_test)
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  # A unit-tests-only build (the sanitizer build) defines integration tests but
  # neither builds nor registers them: their peers are not part of that build.
  if(VELMORA_UNIT_TESTS_ONLY AND NOT "unit" IN_LIST labels)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SRCS})
    target_compile_options(${T_NAME} PRIVATE ${VELMORA_WARNINGS} -Wno-conversion)
    target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${T_NAME} ${T_SRCS})
  target_compile_options(${T_NAME} PRIVATE ${VELMORA_WARNINGS} -Wno-conversion)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties LABELS "${labels}")
  if(VELMORA_SANITIZE)
    # The sanitizer runtime guesses the bounds of a shared library's dynamically
    # allocated thread-local block from the bytes before it when the block starts
    # 16 bytes into a page; inside our heap those bytes are an allocator header,
    # and the leak checker then scans a range near address zero and crashes at
    # exit. The leak checker counts what the dynamic linker allocates, these
    # blocks among them, as reachable and scans it whatever the guess says, so
    # the guess is switched off.
    list(APPEND properties ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}."
    PROPERTIES ${properties}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
