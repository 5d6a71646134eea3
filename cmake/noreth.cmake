# Shared build helpers.
#
# Precompiled headers: the heavy third-party headers (asio, nlohmann-json, GoogleTest) are
# compiled once into `noreth_pch_lib` (libraries and programs) and `noreth_pch_test` (tests),
# and every target reuses one of them. A target reusing a header must be compiled with the same
# options, which is why both holders carry exactly the options of their users.
set(NORETH_PCH_LIB_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <set> <string> <string_view> <utility> <vector> <expected>
  <nlohmann/json.hpp>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/post.hpp>
  <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <asio/experimental/awaitable_operators.hpp>)
set(NORETH_PCH_TEST_HEADERS ${NORETH_PCH_LIB_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

function(noreth_pch_holders)
  # Written only when its text changes: a newer file would rebuild the holders at every configure.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/noreth_pch_holder.cpp
       CONTENT "// holds the shared precompiled headers\n")
  add_library(noreth_pch_lib STATIC ${CMAKE_BINARY_DIR}/noreth_pch_holder.cpp)
  target_link_libraries(noreth_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(noreth_pch_lib PRIVATE ${NORETH_PCH_LIB_HEADERS})
  add_library(noreth_pch_test STATIC ${CMAKE_BINARY_DIR}/noreth_pch_holder.cpp)
  target_link_libraries(noreth_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_compile_options(noreth_pch_test PRIVATE -Wno-missing-field-initializers)
  target_precompile_headers(noreth_pch_test PRIVATE ${NORETH_PCH_TEST_HEADERS})
endfunction()

# noreth_library(<name> <sources...>): a static library of ours with the shared headers.
function(noreth_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_precompile_headers(${name} REUSE_FROM noreth_pch_lib)
endfunction()

# noreth_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>] [COST <seconds>]
#             [LABEL <label>] [PARTS])
# One test program; each GoogleTest case becomes its own CTest test, with the properties of
# noreth_test_part. With PARTS, noreth_test_part calls make its cases tests instead, each part
# with properties of its own.
function(noreth_test name)
  cmake_parse_arguments(T "PARTS" "TIMEOUT;COST;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests build inputs with designated initializers that leave defaulted members out.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  target_precompile_headers(${name} REUSE_FROM noreth_pch_test)
  if(NOT T_PARTS)
    noreth_test_part(${name} TIMEOUT ${T_TIMEOUT} COST ${T_COST} LABEL ${T_LABEL})
  endif()
endfunction()

# noreth_test_part(<program> [FILTER <GoogleTest filter>] [TIMEOUT <seconds>] [COST <seconds>]
#                  [LABEL <label>])
# The program's GoogleTest cases that FILTER selects (all without one) as CTest tests. Each may
# run for TIMEOUT seconds (300 without one). COST is about how long a case takes on an idle
# machine: CTest starts the costliest first, so that a long case does not start last (a run
# with the times of an earlier run orders by those instead). LABEL selects them with `ctest -L`:
# "soak" marks the cases whose strength scripts/soak raises (base/testing/strength.hpp).
function(noreth_test_part program)
  cmake_parse_arguments(T "" "FILTER;TIMEOUT;COST;LABEL" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(T_LABEL)
    list(APPEND properties LABELS ${T_LABEL})
  endif()
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  gtest_discover_tests(${program} ${filter} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
