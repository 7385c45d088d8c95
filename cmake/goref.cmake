# Small Go reference programs of our own (test/goref/<name>/main.go), built from
# the distribution's Go toolchain and Go packages (GOPATH=/usr/share/gocode).
# Differential tests compare our bytes with theirs.
#
# velmora_go_program(NAME name DIR dir) defines target `name` and sets
# `${name}_PATH` in the caller's scope to the built program. Tests that use one:
#   add_dependencies(my_test name)
#   target_compile_definitions(my_test PRIVATE VELMORA_GOREF_X="${name_PATH}")

find_program(GO_EXECUTABLE go)

function(velmora_go_program)
  cmake_parse_arguments(G "" "NAME;DIR" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/goref/${G_NAME})
  file(GLOB srcs CONFIGURE_DEPENDS ${G_DIR}/*.go)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env GOPATH=/usr/share/gocode GO111MODULE=off
            GOCACHE=${CMAKE_BINARY_DIR}/gocache GOFLAGS= ${GO_EXECUTABLE} build -o ${out} .
    WORKING_DIRECTORY ${G_DIR}
    DEPENDS ${srcs}
    COMMENT "Building Go reference program ${G_NAME}")
  add_custom_target(${G_NAME} DEPENDS ${out})
  set(${G_NAME}_PATH ${out} PARENT_SCOPE)
endfunction()

# velmora_test_uses_goref(target name): the test `target` finds the reference
# program test/goref/<name> at VELMORA_GOREF_<NAME>, built before it; the path is
# empty when the build found no Go toolchain, and the test then skips its
# comparisons.
function(velmora_test_uses_goref target name)
  string(TOUPPER ${name} upper)
  if(GO_EXECUTABLE AND goref_${name}_PATH)
    add_dependencies(${target} goref_${name})
    target_compile_definitions(${target} PRIVATE VELMORA_GOREF_${upper}="${goref_${name}_PATH}")
  else()
    target_compile_definitions(${target} PRIVATE VELMORA_GOREF_${upper}="")
  endif()
endfunction()

# velmora_test_uses_yamlref(target): velmora_test_uses_goref for the YAML
# reference program.
function(velmora_test_uses_yamlref target)
  velmora_test_uses_goref(${target} yamlref)
endfunction()
