# Shared build helpers. Every area is one library whose sources are the .cpp files of its folder,
# so adding a file needs no edit here; areas name the areas they build on.

add_library(tamberlyn_options INTERFACE)
target_include_directories(tamberlyn_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(tamberlyn_options INTERFACE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
                       -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
                       -Woverloaded-virtual -Wimplicit-fallthrough
                       # sd-bus's SD_BUS_ERROR_NULL is a C compound literal, which clang's
                       # -Wpedantic flags in every C++ file that declares an error.
                       $<$<CXX_COMPILER_ID:Clang>:-Wno-c99-extensions>)
if(TAMBERLYN_WERROR)
  target_compile_options(tamberlyn_options INTERFACE -Werror)
endif()
if(TAMBERLYN_SANITIZE)
  target_compile_options(tamberlyn_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tamberlyn_options INTERFACE -fsanitize=address,undefined)
  # The sanitized programs link at a fixed address: as position-independent executables each of
  # the test run's ~1,700 process starts applied about four million relocations (the sanitizers'
  # data points at file names and types), a second of CPU before the first test line. Release
  # builds keep position independence and with it address randomization.
  target_link_options(tamberlyn_options INTERFACE
                      $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Precompiled headers: most of a sanitized build's compile time went into parsing the same standard,
# JSON, Asio and GoogleTest headers in every file. Each kind of target precompiles them once: the
# areas and their programs share one header (tamberlyn_pch_product), the test programs of plain
# C++ another (tamberlyn_pch_tests), and the Qt targets, whose macros and position-independent code
# differ, precompile their own. A shared header is only valid for files built with the same
# language options and with every macro it was built with, so the holders carry the least of
# them. Off for GCC: the release build then compiles every file with only what it includes itself,
# and so catches a missing #include that a precompiled header would hide.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(tamberlyn_pch_default ON)
else()
  set(tamberlyn_pch_default OFF)
endif()
option(TAMBERLYN_PCH "Precompile the heavy third-party headers" ${tamberlyn_pch_default})
set(TAMBERLYN_PCH_PRODUCT_HEADERS
    <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstdint>
    <cstring> <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
    <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread>
    <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp> <asio/io_context.hpp>
    <asio/ip/tcp.hpp> <asio/steady_timer.hpp> <asio/post.hpp>)
set(TAMBERLYN_PCH_TEST_HEADERS ${TAMBERLYN_PCH_PRODUCT_HEADERS} <gtest/gtest.h>)
set(TAMBERLYN_PCH_QT_HEADERS <QtCore> <QtGui> <QtQml> <QtQuick>)

# Called once the libraries the holders build on are known.
function(tamberlyn_pch_holders)
  if(NOT TAMBERLYN_PCH)
    return()
  endif()
  # Threads are on in every file (the libraries' pkg-config flags ask for them in some), so that
  # one header serves files with and without those libraries.
  target_compile_options(tamberlyn_options INTERFACE -pthread)
  # Without the build's time in it, a header precompiled again from the same sources is the same
  # file, and ccache finds the objects built with it in another checkout.
  target_compile_options(tamberlyn_options INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
  set(anchor ${PROJECT_BINARY_DIR}/tamberlyn_pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Holds a precompiled header; compiles to nothing.\n")
  add_library(tamberlyn_pch_product OBJECT ${anchor})
  target_link_libraries(tamberlyn_pch_product PRIVATE tamberlyn_options tamberlyn_asio
                        nlohmann_json::nlohmann_json)
  target_precompile_headers(tamberlyn_pch_product PRIVATE ${TAMBERLYN_PCH_PRODUCT_HEADERS})
  if(TAMBERLYN_TESTS)
    add_library(tamberlyn_pch_tests OBJECT ${anchor})
    target_link_libraries(tamberlyn_pch_tests PRIVATE tamberlyn_options tamberlyn_asio
                          nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(tamberlyn_pch_tests PRIVATE ${TAMBERLYN_PCH_TEST_HEADERS})
  endif()
endfunction()

# tamberlyn_use_pch(<target> PRODUCT|TESTS|QT_PRODUCT|QT_TESTS)
function(tamberlyn_use_pch target kind)
  if(NOT TAMBERLYN_PCH)
    return()
  endif()
  if(kind STREQUAL "PRODUCT")
    target_precompile_headers(${target} REUSE_FROM tamberlyn_pch_product)
  elseif(kind STREQUAL "TESTS")
    target_precompile_headers(${target} REUSE_FROM tamberlyn_pch_tests)
  elseif(kind STREQUAL "QT_PRODUCT")
    target_precompile_headers(${target} PRIVATE ${TAMBERLYN_PCH_PRODUCT_HEADERS}
                              ${TAMBERLYN_PCH_QT_HEADERS})
  elseif(kind STREQUAL "QT_TESTS")
    # Not QtTest: which application its helpers cast to depends on QT_WIDGETS_LIB, which the view
    # tests take away before they include it (their application is a QGuiApplication).
    target_precompile_headers(${target} PRIVATE ${TAMBERLYN_PCH_TEST_HEADERS}
                              ${TAMBERLYN_PCH_QT_HEADERS})
  else()
    message(FATAL_ERROR "tamberlyn_use_pch: unknown kind ${kind}")
  endif()
endfunction()

# tamberlyn_area(<name> DIR <folder> [DEPS <targets>...])
# Builds library tamberlyn_<name> from <folder>/*.cpp (an interface library while it has none).
function(tamberlyn_area name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  set(target tamberlyn_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC tamberlyn_options ${A_DEPS})
    if("${A_DEPS}" MATCHES "Qt6::")
      tamberlyn_use_pch(${target} QT_PRODUCT)
    else()
      tamberlyn_use_pch(${target} PRODUCT)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE tamberlyn_options ${A_DEPS})
  endif()
endfunction()

# tamberlyn_test_suite(<name> DIR <folder> DEPS <targets>... [LABEL unit|integration|e2e]
#                      [PROCESSORS <n>] [TIMEOUT <seconds>])
# One test program per folder: tests/<folder>/*_test.cpp. Files ending in _itest.cpp form a second
# program labelled "integration"; they need services the test script starts. PROCESSORS tells ctest
# how many of its parallel slots each test fills (a test running whole programs and servers keeps
# more than one core busy), so a parallel run never starves them; TIMEOUT defaults to 120 s.
function(tamberlyn_test_suite name)
  cmake_parse_arguments(T "" "DIR;LABEL;PROCESSORS;TIMEOUT" "DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  file(GLOB unit_sources CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  file(GLOB integration_sources CONFIGURE_DEPENDS ${T_DIR}/*_itest.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${T_DIR}/support/*.cpp)
  set(deps ${T_DEPS})
  # Suites that build on Qt take its macros and position-independent code: their own header.
  if("${T_DEPS}" MATCHES "Qt6::")
    set(pch QT_TESTS)
  else()
    set(pch TESTS)
  endif()
  if(support_sources)
    # The folder's helpers are compiled once, for both its programs and for other suites that
    # take them (testsupport_<name>), not once per program.
    add_library(testsupport_${name} OBJECT ${support_sources})
    target_link_libraries(testsupport_${name} PUBLIC tamberlyn_options ${T_DEPS}
                          tamberlyn_test_support GTest::gmock)
    tamberlyn_use_pch(testsupport_${name} ${pch})
    list(APPEND deps testsupport_${name})
  endif()
  if(unit_sources)
    _tamberlyn_test_program(test_${name} ${T_LABEL} "${unit_sources}" "${deps}" ${T_PROCESSORS}
                            ${T_TIMEOUT} ${pch})
  endif()
  if(integration_sources)
    _tamberlyn_test_program(itest_${name} integration "${integration_sources}" "${deps}"
                            ${T_PROCESSORS} ${T_TIMEOUT} ${pch})
  endif()
endfunction()

function(_tamberlyn_test_program target label sources deps processors timeout pch)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE tamberlyn_options ${deps} tamberlyn_test_support GTest::gmock
                        GTest::gtest_main)
  tamberlyn_use_pch(${target} ${pch})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${timeout} PROCESSORS ${processors}
                       ENVIRONMENT "TAMBERLYN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# tamberlyn_fuzzer(<name> SOURCE <file> DEPS <targets>...)
# A libFuzzer target, registered as a test that runs it for TAMBERLYN_FUZZ_SECONDS on its seed
# corpus fuzz/corpus/<name>; new inputs go to the build tree, never into the repository.
set(TAMBERLYN_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs under ctest")
function(tamberlyn_fuzzer name)
  cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE tamberlyn_options ${F_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${TAMBERLYN_FUZZ_SECONDS} -rss_limit_mb=2048
                   -timeout=10 -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  add_dependencies(tamberlyn_fuzzers ${name})
endfunction()

if(TAMBERLYN_FUZZ)
  # Every fuzz target and only what they link: the fuzz preset builds this alone, not the app,
  # its tools and the rest, which no fuzz test runs.
  add_custom_target(tamberlyn_fuzzers)
  # Coverage instrumentation for everything the fuzz targets link.
  target_compile_options(tamberlyn_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
