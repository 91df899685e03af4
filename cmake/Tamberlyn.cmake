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

# tamberlyn_area(<name> DIR <folder> [DEPS <targets>...])
# Builds library tamberlyn_<name> from <folder>/*.cpp (an interface library while it has none).
function(tamberlyn_area name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  set(target tamberlyn_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC tamberlyn_options ${A_DEPS})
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
  if(support_sources)
    # The folder's helpers are compiled once, for both its programs and for other suites that
    # take them (testsupport_<name>), not once per program.
    add_library(testsupport_${name} OBJECT ${support_sources})
    target_link_libraries(testsupport_${name} PUBLIC tamberlyn_options ${T_DEPS}
                          tamberlyn_test_support GTest::gmock)
    list(APPEND deps testsupport_${name})
  endif()
  if(unit_sources)
    _tamberlyn_test_program(test_${name} ${T_LABEL} "${unit_sources}" "${deps}" ${T_PROCESSORS}
                            ${T_TIMEOUT})
  endif()
  if(integration_sources)
    _tamberlyn_test_program(itest_${name} integration "${integration_sources}" "${deps}"
                            ${T_PROCESSORS} ${T_TIMEOUT})
  endif()
endfunction()

function(_tamberlyn_test_program target label sources deps processors timeout)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE tamberlyn_options ${deps} tamberlyn_test_support GTest::gmock
                        GTest::gtest_main)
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
