# Shared build helpers.

# Libraries and executables of the project find the shared libraries in build/lib.
set(KREO_RPATH_FROM_BIN "$ORIGIN/../lib")

# kreo_add_gtest(NAME SOURCES... [LIBS libs...] [ENV var=value...] [LABELS labels...])
# Builds one GoogleTest executable and registers it as one CTest test. Process-wide
# situations get an executable of their own, so they never share a process with others.
function(kreo_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${KREO_RPATH_FROM_BIN}")
  add_test(NAME ${name} COMMAND ${name})
  # A supported chip is presented unless a test names another system-file root in ENV.
  set(_env "KREO_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data"
           "KREO_SYSFS_ROOT=${PROJECT_SOURCE_DIR}/tests/data/sysfs/supported"
           "KREO_MODELS=${PROJECT_SOURCE_DIR}/../shared/models"
           "KREO_LIB_DIR=${KREO_LIB_DIR}"
           "KREO_BIN_DIR=${KREO_BIN_DIR}")
  # Later entries win: a test's own ENV overrides these defaults.
  list(APPEND _env ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
