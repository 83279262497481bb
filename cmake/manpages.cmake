# SPDX-License-Identifier: MIT
# Manual pages. Each man/<name>.<section>.scd is turned into roff at build
# time by scdoc (cmake/render_manpage.cmake), with @PROJECT_VERSION@ and the
# other @NAME@s below filled in; a new page needs only its file in man/.
#
# A page is made when this build makes what it describes: the program of the
# page's name, or the target named in RXSIM_MAN_TARGET_<name>. Linux installs
# the pages gzipped under share/man/man<section>; the Windows package carries
# them beside the programs as plain text, <name>.txt, rendered here by groff.
# Include this after every program's target is defined.
set(RXSIM_MAN_TARGET_rxsim-soapy rxsimSupport)
# The values a page may use, when this build has them.
set(RXSIM_MAN_VALUES PROJECT_VERSION RXSIM_SOAPY_MODULE_DIR)

find_program(RXSIM_SCDOC scdoc)
if(WIN32)
  find_program(RXSIM_GROFF groff)
  set(rxsim_man_tools RXSIM_SCDOC RXSIM_GROFF)
else()
  find_program(RXSIM_GZIP gzip)
  set(rxsim_man_tools RXSIM_SCDOC RXSIM_GZIP)
endif()
set(rxsim_man_missing)
foreach(tool IN LISTS rxsim_man_tools)
  if(NOT ${tool})
    string(REPLACE "RXSIM_" "" tool ${tool})
    string(TOLOWER ${tool} tool)
    list(APPEND rxsim_man_missing ${tool})
  endif()
endforeach()

if(rxsim_man_missing)
  # A build for development goes on without them; the package checks find
  # the pages missing.
  message(WARNING "${rxsim_man_missing} not found: this build makes no manual pages")
else()
  file(GLOB rxsim_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.scd)
  set(rxsim_man_outputs)
  foreach(source IN LISTS rxsim_man_sources)
    get_filename_component(page ${source} NAME_WLE)
    if(NOT page MATCHES "^(.+)\\.([1-9])$")
      message(FATAL_ERROR "${source}: a manual page source is named <name>.<section>.scd")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(section ${CMAKE_MATCH_2})
    set(target ${name})
    if(DEFINED RXSIM_MAN_TARGET_${name})
      set(target ${RXSIM_MAN_TARGET_${name}})
    endif()
    if(NOT TARGET ${target})
      message(STATUS "Manual page ${page}: left out, this build does not make ${target}")
      continue()
    endif()

    set(roff ${CMAKE_BINARY_DIR}/man/${page})
    set(values)
    foreach(value IN LISTS RXSIM_MAN_VALUES)
      if(DEFINED ${value})
        list(APPEND values "-D${value}=${${value}}")
      endif()
    endforeach()
    if(WIN32)
      set(made ${CMAKE_BINARY_DIR}/man/${name}.txt)
      set(render_options -DGROFF=${RXSIM_GROFF} -DTEXT=${made})
      install(FILES ${made} DESTINATION .)
    else()
      set(made ${roff}.gz)
      set(render_options -DGZIP=${RXSIM_GZIP})
      install(FILES ${made} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endif()
    add_custom_command(OUTPUT ${roff} ${made}
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${RXSIM_SCDOC} -DSOURCE=${source} -DROFF=${roff} ${render_options}
              ${values} -P ${PROJECT_SOURCE_DIR}/cmake/render_manpage.cmake
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/render_manpage.cmake
      COMMENT "Rendering manual page ${page}"
      VERBATIM)
    list(APPEND rxsim_man_outputs ${made})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${rxsim_man_outputs})
endif()
