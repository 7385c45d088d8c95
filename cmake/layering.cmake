# The layering check. Every target may include only the headers of the
# modules it links itself (not those it reaches through another module), and
# a module's headers only those of the modules it links publicly, since whoever
# includes a header reads what it includes.
#
# Once every directory has been read, ${PROJECT_BINARY_DIR}/layering.json
# records each target (its type, sources, declared headers (HDRS), the targets
# it links, all of them and the public ones, and those the test framework or
# an implemented interface stands for) and the CMakeLists files. Before
# anything is compiled, scripts/layering.py reads it, maps every `#include`
# of every target's sources and headers to the module that owns the header,
# and fails the build naming each include that the target's links do not
# cover. `scripts/layering.py --fix <build>/layering.json` rewrites the link
# lists of the CMakeLists files to what the includes need (LINK_DEPS, what a
# target links for another reason than an include, stay as they are).
#
# A header belongs to the module that lists it (a source, or HDRS), else to
# the module of the source of its name beside it, else to the one module with
# sources in its directory; a header named *_for_test.h, or in no module's
# directory, is read as part of each file that includes it. A third-party
# target (cmake/deps.cmake) takes part when it names the headers it provides,
# as prefixes of the paths in `#include <...>`:
#   set_property(TARGET dep_x PROPERTY VELMORA_HEADERS x/ x.h)
# A library that a program loads at run time and that implements interfaces
# the program declares includes their headers without linking their modules:
#   set_property(TARGET plugin PROPERTY VELMORA_IMPLEMENTS module ...)

find_package(Python3 COMPONENTS Interpreter REQUIRED)

# The check, before any module or test is built (velmora_module and
# velmora_test make theirs wait for it). It reads every source and header of
# the targets and lists them in its depfile, so that it runs again when one of
# them, a CMakeLists file or the record changes.
set(VELMORA_LAYERING_RECORD ${PROJECT_BINARY_DIR}/layering.json)
set(VELMORA_LAYERING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../scripts/layering.py)
cmake_path(NORMAL_PATH VELMORA_LAYERING_SCRIPT)
# A unit-tests-only build leaves out test/ and bench/, whose modules own
# headers that the sources of tests it defines still include: it checks
# nothing, and the full build checks every target.
if(VELMORA_UNIT_TESTS_ONLY)
  add_custom_target(velmora_layering)
else()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/layering.stamp
    COMMAND ${Python3_EXECUTABLE} ${VELMORA_LAYERING_SCRIPT}
      --stamp ${PROJECT_BINARY_DIR}/layering.stamp --depfile ${PROJECT_BINARY_DIR}/layering.d
      ${VELMORA_LAYERING_RECORD}
    DEPENDS ${VELMORA_LAYERING_SCRIPT} ${VELMORA_LAYERING_RECORD}
    DEPFILE ${PROJECT_BINARY_DIR}/layering.d
    COMMENT "Checking that every target links the modules whose headers it includes"
    VERBATIM)
  add_custom_target(velmora_layering ALL DEPENDS ${PROJECT_BINARY_DIR}/layering.stamp)
endif()

# velmora_layering_walk(dirs targets dir): dir and every directory added
# below it, and every target they define.
function(velmora_layering_walk dirs_var targets_var dir)
  set(dirs ${dir})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmora_layering_walk(dirs_below targets_below ${sub})
    list(APPEND dirs ${dirs_below})
    list(APPEND targets ${targets_below})
  endforeach()
  set(${dirs_var} ${dirs} PARENT_SCOPE)
  set(${targets_var} ${targets} PARENT_SCOPE)
endfunction()

# The link items of a property that name targets: the markers CMake puts
# around items added from another directory and generator expressions other
# than $<LINK_ONLY:...> are dropped; with ONLY_PUBLIC, so are the LINK_ONLY
# items, which a static library links privately.
function(velmora_layering_links var target property)
  cmake_parse_arguments(L "ONLY_PUBLIC" "" "" ${ARGN})
  get_target_property(items ${target} ${property})
  set(out)
  foreach(item IN LISTS items)
    if(item MATCHES "^::@")
      continue()
    endif()
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      if(L_ONLY_PUBLIC)
        continue()
      endif()
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "\\$<" OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND out ${item})
  endforeach()
  list(REMOVE_DUPLICATES out)
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# velmora_layering_array(var item ...): a JSON array of the items.
function(velmora_layering_array var)
  set(items)
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${var} "[${joined}]" PARENT_SCOPE)
endfunction()

function(velmora_layering_property var target property)
  get_target_property(value ${target} ${property})
  if(NOT value)
    set(value)
  endif()
  set(${var} ${value} PARENT_SCOPE)
endfunction()

function(velmora_layering_write)
  velmora_layering_walk(dirs targets ${PROJECT_SOURCE_DIR})
  set(targets_json "{}")
  set(include_dirs)
  set(linked)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|INTERFACE|OBJECT|MODULE|SHARED)_LIBRARY$|^EXECUTABLE$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    velmora_layering_property(kind ${target} VELMORA_KIND)
    if(NOT kind)
      set(kind other)
    endif()
    velmora_layering_property(sources ${target} SOURCES)
    set(absolute)
    set(opaque false)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        set(opaque true)
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
      list(APPEND absolute ${source})
    endforeach()
    velmora_layering_property(hdrs ${target} VELMORA_HDRS)
    velmora_layering_property(implicit ${target} VELMORA_IMPLICIT_DEPS)
    velmora_layering_property(implements ${target} VELMORA_IMPLEMENTS)
    velmora_layering_links(public ${target} INTERFACE_LINK_LIBRARIES ONLY_PUBLIC)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(all ${public})
    else()
      velmora_layering_links(all ${target} LINK_LIBRARIES)
    endif()
    list(APPEND linked ${all})
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      velmora_layering_property(value ${target} ${property})
      foreach(item IN LISTS value)
        if(NOT item MATCHES "\\$<" AND IS_ABSOLUTE "${item}")
          list(APPEND include_dirs ${item})
        endif()
      endforeach()
    endforeach()
    set(record "{}")
    string(JSON record SET "${record}" type "\"${type}\"")
    string(JSON record SET "${record}" kind "\"${kind}\"")
    string(JSON record SET "${record}" dir "\"${dir}\"")
    string(JSON record SET "${record}" opaque ${opaque})
    foreach(field sources:absolute hdrs:hdrs links:all public:public
        implicit:implicit implements:implements)
      string(REPLACE ":" ";" field ${field})
      list(GET field 0 key)
      list(GET field 1 list)
      velmora_layering_array(array ${${list}})
      string(JSON record SET "${record}" ${key} "${array}")
    endforeach()
    string(JSON targets_json SET "${targets_json}" ${target} "${record}")
  endforeach()
  # Third-party targets that name their headers, defined here or imported.
  set(third_party "{}")
  list(APPEND linked ${targets})
  list(REMOVE_DUPLICATES linked)
  foreach(target IN LISTS linked)
    get_target_property(prefixes ${target} VELMORA_HEADERS)
    if(prefixes)
      velmora_layering_array(array ${prefixes})
      string(JSON third_party SET "${third_party}" ${target} "${array}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  set(listfiles)
  foreach(dir IN LISTS dirs)
    if(EXISTS ${dir}/CMakeLists.txt)
      list(APPEND listfiles ${dir}/CMakeLists.txt)
    endif()
  endforeach()
  set(json "{}")
  string(JSON json SET "${json}" source_dir "\"${PROJECT_SOURCE_DIR}\"")
  string(JSON json SET "${json}" binary_dir "\"${PROJECT_BINARY_DIR}\"")
  # Whether every target of the tree is defined: the fix needs them all.
  if(VELMORA_UNIT_TESTS_ONLY OR (DEFINED VELMORA_BENCHMARKS AND NOT VELMORA_BENCHMARKS))
    string(JSON json SET "${json}" complete false)
  else()
    string(JSON json SET "${json}" complete true)
  endif()
  velmora_layering_array(array ${listfiles})
  string(JSON json SET "${json}" listfiles "${array}")
  velmora_layering_array(array ${include_dirs})
  string(JSON json SET "${json}" include_dirs "${array}")
  string(JSON json SET "${json}" third_party "${third_party}")
  string(JSON json SET "${json}" targets "${targets_json}")
  file(WRITE ${VELMORA_LAYERING_RECORD}.tmp "${json}\n")
  file(COPY_FILE ${VELMORA_LAYERING_RECORD}.tmp ${VELMORA_LAYERING_RECORD} ONLY_IF_DIFFERENT)
  file(REMOVE ${VELMORA_LAYERING_RECORD}.tmp)
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmora_layering_write)
