# What `cmake --install` puts under the prefix, in the GNU layout:
#
#   bin/kreo                                  the tool; run path $ORIGIN/<bin to lib>
#   lib/libkreo.so                            the plug-in, the file name hosts load
#   lib/libosprin_nn_stub.so                  the DSP library, the name the plug-in opens
#   lib/libvexurpc.so                         the RPC library (shared memory), the platform's name
#   lib/libkreo_platform.so.<version>         the platform layer (logging, properties, clocks)
#   lib/libkreo_runtime.so.<version>          the runtime, for programs that embed the plug-in
#   lib/cmake/kreo/                           find_package(kreo CONFIG): kreo::runtime
#   lib/pkgconfig/kreo.pc                     the same for pkg-config
#   include/kreo/runtime/                     the runtime's public headers
#   include/kreo/host/vorn/tessel/            the host interface they build on
#   include/kreo/platform/android-base/       the logging interface (to route or capture lines)
#   share/doc/kreo/                           README, docs/, dsp/README.md, examples/
#
# Every library finds the others beside itself ($ORIGIN), so the tree works wherever it is
# unpacked.
include(CMakePackageConfigHelpers)

set(KREO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kreo)

install(TARGETS kreo_runtime kreo_platform kreo_host_interface EXPORT kreoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kreo osprin_nn_stub vexurpc LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET kreo_tool)
  install(TARGETS kreo_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime/include/kreo/runtime
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kreo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/vorn
        DESTINATION ${KREO_INSTALL_HOST_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/android-base/logging.h
        DESTINATION ${KREO_INSTALL_PLATFORM_INCLUDEDIR}/android-base)

# The documents keep the repository's layout, so their links hold.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/dsp/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/dsp)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The CMake package. While the major version is 0 a new minor version may break the
# interface, as the soname says; from 1 on, the major version does.
install(EXPORT kreoTargets NAMESPACE kreo:: DESTINATION ${KREO_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kreoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kreoConfig.cmake INSTALL_DESTINATION ${KREO_INSTALL_CMAKEDIR})
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_kreo_compatibility SameMinorVersion)
else()
  set(_kreo_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kreoConfigVersion.cmake
  COMPATIBILITY ${_kreo_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/kreoConfig.cmake ${PROJECT_BINARY_DIR}/kreoConfigVersion.cmake
        DESTINATION ${KREO_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from its own folder, so the installed tree can move.
file(RELATIVE_PATH KREO_PC_PREFIX_FROM_PCFILEDIR
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KREO_PC_PREFIX_FROM_PCFILEDIR "${KREO_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kreo.pc.in ${PROJECT_BINARY_DIR}/kreo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kreo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
