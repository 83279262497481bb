# The Windows package: a .zip holding rxsim.exe and a short README, made by
# `cpack` (or the `package` target) in a build directory configured with
# cmake/mingw-w64-x86_64.cmake. rxsim.exe is linked statically, so it needs
# nothing else beside it.
install(TARGETS rxsim RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME rxsim)
set(CPACK_PACKAGE_FILE_NAME rxsim-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
