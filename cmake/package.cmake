# `cpack` in the build folder makes a Debian package of the installed tree: everything
# `cmake --install` puts under the prefix, under /usr, in kreo_<version>_<arch>.deb. Programs
# and libraries are stripped (the build folder keeps the debugging information); the package's
# dependencies come from the libraries its programs link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kreo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR kreo)
set(CPACK_PACKAGE_CONTACT "kreo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "DSP accelerator plug-in for quantized neural networks, with its runtime and tool")
set(CPACK_PACKAGE_DESCRIPTION
    "The kreo plug-in (libkreo.so) lets a neural-network host framework run its quantized \
graphs on a DSP. The package carries the plug-in, a CPU implementation of the DSP graph \
library, the platform libraries, the runtime library with its headers, CMake package and \
pkg-config file for programs that embed the plug-in, the kreo command-line tool, the Python \
module kreo, and the documentation.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python module is of use with its interpreter's version and NumPy; the rest is not.
if(KREO_PYTHON_PACKAGE_RECOMMENDS)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${KREO_PYTHON_PACKAGE_RECOMMENDS})
endif()
include(CPack)
