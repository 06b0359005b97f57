# Shared build helpers.

include(GNUInstallDirs)
# Installed headers: the runtime's under include/kreo/runtime; the host framework's and the
# platform layer's under folders of their own, so that they never meet another package's
# vorn/ or android-base/ headers in the include folder.
set(KREO_INSTALL_HOST_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kreo/host)
set(KREO_INSTALL_PLATFORM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kreo/platform)

# Libraries and executables of the project find the shared libraries in build/lib.
set(KREO_RPATH_FROM_BIN "$ORIGIN/../lib")
# Installed, the tool finds them through the GNU layout's own folders, whatever they are.
file(RELATIVE_PATH _kreo_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(KREO_INSTALL_RPATH_FROM_BIN "$ORIGIN/${_kreo_bin_to_lib}")

# The soname of our own libraries changes with their interface: with the major version, and
# while that is 0 (no stable interface yet) with the minor one as well.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(KREO_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(KREO_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# kreo_versioned_library(TARGET): libNAME.so.<version> with the soname libNAME.so.<soversion>,
# for our own libraries that nothing opens by a fixed file name. The plug-in (hosts load
# libkreo.so), the DSP library (the plug-in opens libosprin_nn_stub.so by that name, which must
# also be its soname so that a copy already loaded is the one reached) and the RPC library
# (libvexurpc.so, the platform's name) keep plain names. Android packages take plain names only.
function(kreo_versioned_library target)
  if(NOT ANDROID)
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${KREO_SOVERSION})
  endif()
endfunction()

# kreo_add_gtest(NAME SOURCES... [LIBS libs...] [ENV var=value...] [LABELS labels...])
# Builds one GoogleTest executable and registers it as one CTest test. Process-wide
# situations get an executable of their own, so they never share a process with others.
function(kreo_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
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

# kreo_check_sources_listed(): every target lists its sources by name. Called once the tree is
# configured, it fails the configure step on a .cpp file in a built folder that no target
# lists, so that a new file cannot stay out of the build, or a new test out of its suite,
# unnoticed.
function(kreo_check_sources_listed)
  set(_folders ${PROJECT_SOURCE_DIR})
  set(_listed "")
  set(_files "")
  while(_folders)
    list(POP_FRONT _folders _folder)
    get_property(_subfolders DIRECTORY ${_folder} PROPERTY SUBDIRECTORIES)
    list(APPEND _folders ${_subfolders})
    if(NOT _folder STREQUAL PROJECT_SOURCE_DIR)
      file(GLOB_RECURSE _found ${_folder}/*.cpp)
      list(APPEND _files ${_found})
    endif()
    get_property(_targets DIRECTORY ${_folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_sources ${_target} SOURCES)
      if(NOT _sources)
        continue()
      endif()
      get_target_property(_base ${_target} SOURCE_DIR)
      foreach(_source IN LISTS _sources)
        if(NOT _source MATCHES "^\\$<")
          get_filename_component(_source ${_source} ABSOLUTE BASE_DIR ${_base})
          list(APPEND _listed ${_source})
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES _files)
  list(REMOVE_ITEM _files ${_listed})
  if(_files)
    list(JOIN _files "\n  " _unlisted)
    message(FATAL_ERROR
      "source files that no target lists (add each to its target):\n  ${_unlisted}")
  endif()
endfunction()
