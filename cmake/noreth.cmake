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

# noreth_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# One test program; each GoogleTest case becomes its own CTest test (300 s each at most unless
# TIMEOUT says otherwise).
function(noreth_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests build inputs with designated initializers that leave defaulted members out.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  target_precompile_headers(${name} REUSE_FROM noreth_pch_test)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
