# Warning flags shared by every target of ours. KV_WERROR turns warnings into
# errors (scripts/test.sh and CI always set it); switch it off to build with a
# compiler whose new warnings the tree has not met yet.
option(KV_WERROR "Treat compiler warnings as errors" ON)
add_library(kv_warnings INTERFACE)
target_compile_options(kv_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(KV_WERROR)
  target_compile_options(kv_warnings INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O3 (Release) reports false positives as -Wrestrict and
    # -Wmaybe-uninitialized inside libstdc++'s inlined string code, e.g. for
    # `"lit" + std::string&&` (GCC bugs 105329 and 105651). They stay
    # warnings.
    target_compile_options(kv_warnings INTERFACE -Wno-error=restrict -Wno-error=maybe-uninitialized)
  endif()
endif()

if(KV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KV_SANITIZE STREQUAL "thread")
  set(KV_TSAN_SUBSET ON)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  file(READ ${CMAKE_SOURCE_DIR}/scripts/tsan.supp KV_TSAN_SUPPRESSIONS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/tsan.supp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/tsan_suppressions.cc.in ${CMAKE_BINARY_DIR}/tsan_suppressions.cc @ONLY)
elseif(KV_SANITIZE)
  message(FATAL_ERROR "KV_SANITIZE must be empty, address or thread")
endif()

# kv_add_tree(dir): adds every folder below dir that holds a CMakeLists.txt.
function(kv_add_tree dir)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir})
    return()
  endif()
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d ${f} DIRECTORY)
    if((KV_TSAN_SUBSET AND NOT dir STREQUAL "tests") OR KV_FUZZ)
      # Under TSan only the tests labelled "tsan" are built, with just what
      # they link; a fuzz tree builds only what its targets link.
      add_subdirectory(${d} EXCLUDE_FROM_ALL)
    else()
      add_subdirectory(${d})
    endif()
  endforeach()
  if(KV_TSAN_SUBSET AND dir STREQUAL "tests")
    # The benchmarks are off under TSan, but the shortened soak is one of the
    # tests labelled "tsan": bench/e2e builds only the soak tool here, which
    # pulls in the instrumented plugin executable.
    add_subdirectory(${CMAKE_SOURCE_DIR}/bench/e2e ${CMAKE_BINARY_DIR}/bench/e2e)
  endif()
endfunction()

# kv_library(name SOURCES ... DEPS ...): one module library. Public headers sit
# beside the sources and are included as "module/header.h" from src/.
function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE kv_warnings)
endfunction()

# kv_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable.
function(kv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(KV_TSAN_SUBSET AND NOT "tsan" IN_LIST A_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(KV_TSAN_SUBSET)
    target_sources(${name} PRIVATE ${CMAKE_BINARY_DIR}/tsan_suppressions.cc)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main kv_warnings)
  target_compile_definitions(${name} PRIVATE KV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # gtest_discover_tests flattens its PROPERTIES list, so ENVIRONMENT can
  # carry one variable only; tests that need the build tree get it as the
  # compile definition KV_BINARY_DIR.
  set(props ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# kv_benchmark(name SOURCES ... DEPS ...): one Google Benchmark executable.
function(kv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main kv_warnings)
endfunction()
