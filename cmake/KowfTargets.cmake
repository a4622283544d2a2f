# Helpers shared by the platform layer, the engine, the tests and the benchmarks.

# Every platform library is an OBJECT library linked whole into libkowf.so, so that
# hosts, plugins and the node host share one copy of its process-wide state.
# Usage: kowf_platform_library(<name> [DEPS <platform libs>] [LINK <external libs>])
set(KOWF_PLATFORM_LIBS "" CACHE INTERNAL "")
function(kowf_platform_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT sources)
    message(STATUS "platform library ${name} has no sources yet; skipped")
    return()
  endif()
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE KO_BUILDING_LIBRARY)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name} PUBLIC $<BUILD_INTERFACE:${dep}>)
  endforeach()
  if(ARG_LINK)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  endif()
  set(KOWF_PLATFORM_LIBS ${KOWF_PLATFORM_LIBS} ${name} CACHE INTERNAL "")
endfunction()

# A GoogleTest program. Object libraries contribute their objects only to the target
# that links them directly, so LIBS lists every platform library the test needs.
# Usage: kowf_test(<name> SOURCES <files> [LIBS <targets>] [LABELS <labels>])
function(kowf_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  foreach(src IN LISTS ARG_SOURCES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      return()
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE KOWF_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
