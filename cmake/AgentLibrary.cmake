# agent_library(<dir> [DEPS targets...])
# One static library per directory under src/: every .cc of the directory except
# those of its subdirectories that define libraries of their own.
function(agent_library name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  add_library(agent_${name} STATIC ${srcs})
  target_include_directories(agent_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(agent_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# agent_test(<name> [DEPS targets...] [SOURCES files...] [LABELS labels...])
# A GoogleTest executable; each test case becomes a CTest test.
function(agent_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;SOURCES;LABELS" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} agent_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Test discovery cannot carry a list of labels through its generated script,
  # so several labels travel as one ("integration_concurrent"); ctest -L takes a
  # regular expression, so -L concurrent still selects it.
  list(JOIN A_LABELS "_" label)
  if(label)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${label})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()
