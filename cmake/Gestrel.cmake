# Shared build helpers.

set(GESTREL_SOURCE_DATA_DIR ${CMAKE_SOURCE_DIR}/data)
# A test's time limit only ends a test that hangs: it is its TIMEOUT (sized on an idle machine) times this
# factor, so that a machine several times slower or busier (a load of several times its cores) runs the
# same tests to the same outcome.
set(GESTREL_TEST_TIMEOUT_FACTOR 4 CACHE STRING "Factor on every test's time limit")

function(gestrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(GESTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(GESTREL_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# gestrel_library(NAME SOURCES ... [DEPS ...])
# A static library of one subsystem; headers are included as "folder/file.hpp" from src/.
function(gestrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  gestrel_warnings(${name})
endfunction()

# gestrel_test(NAME SOURCES ... [LIBS ...] [LABELS LABEL] [TIMEOUT SECONDS] [GUI] [SERIAL])
# A GoogleTest program. Each of its test cases is a CTest test of its own, named "NAME.Suite.Case", so
# cases run in parallel and each has its own limit: TIMEOUT seconds (default 300), sized to catch a hang,
# several times a case's time under the sanitizers, times GESTREL_TEST_TIMEOUT_FACTOR. GUI programs run whole under
# xvfb-run, one at a time, and carry the label "gui". SERIAL: the cases share something outside their
# process (files beside the test program) and run one at a time.
include(GoogleTest)
function(gestrel_test name)
  cmake_parse_arguments(ARG "GUI;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${GESTREL_TEST_TIMEOUT_FACTOR}")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} gestrel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gestrel_warnings(${name})
  if(ARG_GUI)
    add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:${name}>)
    # xvfb-run -a picks a free display number racily: GUI programs start one at a time.
    set_tests_properties(${name} PROPERTIES LABELS "gui;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK xvfb)
  else()
    # Leaks of third-party libraries the sanitizer build cannot mend (also seen by replay children).
    set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
    if(ARG_LABELS)
      list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(ARG_SERIAL)
      list(APPEND properties RESOURCE_LOCK ${name})
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ${properties})
  endif()
endfunction()

# gestrel_bench(NAME SOURCES ... [LIBS ...])
function(gestrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_compile_definitions(${name} PRIVATE GESTREL_SOURCE_DATA_DIR="${GESTREL_SOURCE_DATA_DIR}")
  gestrel_warnings(${name})
endfunction()

# Adds every listed sub folder that has a CMakeLists.txt, so a subsystem joins the build by adding its own.
function(gestrel_add_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# gestrel_fuzzer(NAME SOURCES ... LIBS ... [SEEDS_FROM cmd ...] [MUTATIONS n] [ENVIRONMENT ...])
# A fuzz target's entry point built with the project's compiler and a plain main that runs it over
# seed files (tests/support/fuzz_seed_main.cpp), so it is built and checked with everything else. The
# test NAME_seed_run makes the seeds with the SEEDS_FROM command (which takes the folder as its last
# argument) and runs each with MUTATIONS fixed variants. With GESTREL_LIBFUZZER the same target, from the
# same sources and libraries, gets libFuzzer's main instead (long runs: tools/README.md), so the libFuzzer
# build cannot drift from the one the suite checks.
function(gestrel_fuzzer name)
  cmake_parse_arguments(ARG "" "MUTATIONS" "SOURCES;LIBS;SEEDS_FROM;ENVIRONMENT" ${ARGN})
  if(NOT ARG_MUTATIONS)
    set(ARG_MUTATIONS 50)
  endif()
  if(GESTREL_LIBFUZZER)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_seed_main.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  gestrel_warnings(${name})
  add_test(NAME ${name}_seed_run
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/fuzz_seed_run.sh ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus
                   ${ARG_MUTATIONS} $<TARGET_FILE:${name}> -- ${ARG_SEEDS_FROM})
  math(EXPR seed_run_timeout "300 * ${GESTREL_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(${name}_seed_run PROPERTIES LABELS fuzz TIMEOUT ${seed_run_timeout})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name}_seed_run PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
