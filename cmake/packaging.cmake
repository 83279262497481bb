# Packages of what `cmake --install` puts in place: `cpack` in the build
# folder. A .deb on Linux (installed under /usr, so that SoapySDR finds the
# module in its own module folder); a .zip on Windows.
set(CPACK_PACKAGE_NAME rxsim)
set(CPACK_PACKAGE_VENDOR "rxsim")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Simulated radio receiver with a capture tool, a SoapySDR module and an rtl_tcp server")
set(CPACK_PACKAGE_CONTACT "rxsim maintainers <rxsim@localhost>")

if(WIN32)
  # rxsim-windows-x86_64.zip: one folder holding rxsim.exe and README.txt.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME rxsim-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
  # Library dependencies (SoapySDR, FFTW, Cairo) read from the binaries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
