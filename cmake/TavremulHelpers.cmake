# Shared build helpers: one static library per folder group under src/, one test executable
# per *_test.cpp file under tests/. Sources are globbed so that adding a file needs no edit here.

include(GoogleTest OPTIONAL)

function(tavremul_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TAVREMUL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12's -O3 inlining of the standard library reports overlaps and out-of-bounds accesses
    # that cannot happen (string concatenation, vector comparison and fill); they stay visible
    # as warnings in an optimised build without stopping it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE
          $<$<CONFIG:Release>:-Wno-error=restrict -Wno-error=stringop-overread
                              -Wno-error=array-bounds -Wno-error=stringop-overflow>)
    endif()
  endif()
endfunction()

# The headers that most units of a kind include, compiled once per target: the standard library
# for every target, Qt's core headers where a target links Qt, GoogleTest for tests.
# A precompiled header is only a cache of what the units include themselves: each unit still
# names every header it uses.
set(TAVREMUL_PCH_STD <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
    <system_error> <utility> <vector>)
set(TAVREMUL_PCH_QT_CORE <QObject> <QString> <QList> <QPointer> <QTimer>)
option(TAVREMUL_PCH "Precompile the most included headers" ON)
function(tavremul_precompile target)
  cmake_parse_arguments(A "TEST" "" "" ${ARGN})
  if(NOT TAVREMUL_PCH)
    return()
  endif()
  set(headers ${TAVREMUL_PCH_STD})
  # Qt's core headers only where the target reaches Qt already, directly or through one of our
  # libraries. (Widget headers are left out: most units do without them, and loading them into
  # every unit costs more than it saves.)
  get_target_property(libs ${target} LINK_LIBRARIES)
  foreach(lib ${libs})
    if(lib MATCHES "^Qt6::" OR lib MATCHES "^tavremul_(ui|app|pages|shell|desk_(stream|manager|pages)|app_.*)$")
      list(APPEND headers ${TAVREMUL_PCH_QT_CORE})
      break()
    endif()
  endforeach()
  if(A_TEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# Test programs and fixtures are compiled at -O1 whatever the build type: they drive the optimised
# libraries, and their own code gains nothing from -O3 but a longer build.
# In the fuzzing build they carry no fuzzing coverage, which only the engine's code needs (the fuzz
# targets never link test code): it costs a tenth of their compile time and slows every test.
# They stay at the engine's -O1 there: unoptimised test code compiles three times as fast, but the
# linker then takes its copies of the shared templates for the engine too, and the tests run
# half as fast again.
function(tavremul_test_code target)
  if(TAVREMUL_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  endif()
endfunction()

# tavremul_add_library(<group> [DEPS libs...] [EXCLUDE subfolders...])
# Builds every .cpp below the current folder into the static library tavremul_<group>
# (slashes in the group name become underscores). Headers are included as "<group>/Name.h".
# EXCLUDE names subfolders that build a library of their own.
function(tavremul_add_library group)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" name "${group}")
  # The layering rule: a library links only libraries already added, that is, below it in the
  # order of src/CMakeLists.txt. A link upwards (or a cycle) stops the configuration here.
  foreach(dep ${A_DEPS} ${A_PRIVATE_DEPS})
    if(dep MATCHES "^tavremul_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "tavremul_${name} links ${dep}, which is not below it in src/CMakeLists.txt")
    endif()
  endforeach()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(sub ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  if(NOT srcs)
    # A folder group whose first sources have not landed yet.
    add_library(tavremul_${name} INTERFACE)
    target_include_directories(tavremul_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tavremul_${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(tavremul_${name} STATIC ${srcs})
  target_include_directories(tavremul_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavremul_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  tavremul_warnings(tavremul_${name})
  tavremul_precompile(tavremul_${name})
endfunction()

# tavremul_add_tests(<group> LIBS libs... [ENVIRONMENT vars...] [TIMEOUT seconds])
# Every <name>_test.cpp in the current folder links into one executable for the folder,
# <folder>_tests (the folder's path below tests/ with "_" for "/"), whose GoogleTest cases are
# registered with CTest one by one and labelled <group>. One program a folder links the engine's
# static libraries once instead of once a file. Each file's old program name <group>_<name>_test
# stays an alias of it, so $<TARGET_FILE:...> and TARGET checks of the test tree keep working;
# the folder's program is handed back in TAVREMUL_TESTS_TARGET for link and compile settings.
function(tavremul_add_tests group)
  cmake_parse_arguments(A "" "TIMEOUT" "LIBS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  string(REPLACE "/" "_" prefix "${group}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" exe "${folder}_tests")
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE tavremul_test_support ${A_LIBS})
  tavremul_warnings(${exe})
  tavremul_test_code(${exe})
  tavremul_precompile(${exe} TEST)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    add_executable(${prefix}_${n} ALIAS ${exe})
  endforeach()
  gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${group} TIMEOUT ${A_TIMEOUT}
                 ENVIRONMENT "${A_ENVIRONMENT}")
  set(TAVREMUL_TESTS_TARGET ${exe} PARENT_SCOPE)
endfunction()

# tavremul_add_qt_tests(<group> LIBS libs... [ENVIRONMENT vars...] [TIMEOUT seconds])
# Every <name>_test.cpp in the current folder becomes the QtTest executable <group>_<name>_test,
# registered with CTest as one test, labelled <group>, run on the offscreen platform with its own
# empty data folder.
function(tavremul_add_qt_tests group)
  cmake_parse_arguments(A "" "TIMEOUT" "LIBS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  string(REPLACE "/" "_" prefix "${group}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${prefix}_${n})
    add_executable(${exe} ${t})
    set_target_properties(${exe} PROPERTIES AUTOMOC ON)
    target_link_libraries(${exe} PRIVATE Qt6::Test ${A_LIBS})
    tavremul_warnings(${exe})
    tavremul_test_code(${exe})
    tavremul_precompile(${exe})
    add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${exe} PROPERTIES
        LABELS ${group} TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${exe}.data;${A_ENVIRONMENT}")
  endforeach()
endfunction()
