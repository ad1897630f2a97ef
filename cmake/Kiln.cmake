# Shared build rules: warnings, sanitizers, and the helpers every folder uses.

add_compile_options(-Wall -Wextra)
# Our own scripts and CI turn warnings into errors; a plain build (a packager's, or one
# with a newer compiler that warns about something new) must not fail on a warning.
if(KILN_WERROR)
  add_compile_options(-Werror)
endif()
if(ENABLE_SANITIZERS)
  # GCC leaves float-to-integer overflow out of "undefined"; a huge delay in seconds turned
  # into microseconds is exactly that overflow, so it is asked for by name.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The bundle the build produces; resources are copied here by app/.
set(KILN_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Kiln.app CACHE INTERNAL "")

# kiln_library(NAME SOURCES... [DEPS libs...])
# One static library per folder; DEPS are linked PUBLIC so users see their headers.
function(kiln_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KILN_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# kiln_test(NAME SOURCES... [DEPS libs...] [LABELS labels...] [TIMEOUT seconds])
# A GoogleTest program registered with CTest; each TEST becomes its own CTest case.
function(kiln_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
macro(kiln_add_subfolders)
  file(GLOB _kiln_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kiln_children)
  foreach(_child ${_kiln_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
