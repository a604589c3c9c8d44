# Install rules: the programs, the library (shared and static), its public
# header, a pkg-config file, a CMake package and the manual pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# orvane_link_flags(out item...): linker flags for the libraries `item`
# names, imported targets resolved to their files, for consumers that link
# the static archive outside this build.
function(orvane_link_flags out)
  set(flags)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item MATCHES "^\\$<" OR item STREQUAL "")
      continue()
    endif()
    if(TARGET ${item})
      get_target_property(type ${item} TYPE)
      set(location "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG
                         IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG)
          get_target_property(location ${item} ${property})
          if(location)
            break()
          endif()
        endforeach()
      endif()
      if(location)
        orvane_link_flags(sub "${location}")
        list(APPEND flags ${sub})
      endif()
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
      if(deps)
        orvane_link_flags(sub ${deps})
        list(APPEND flags ${sub})
      endif()
    elseif(item MATCHES "^-")
      list(APPEND flags "${item}")
    elseif(IS_ABSOLUTE "${item}")
      get_filename_component(name "${item}" NAME)
      if(name MATCHES "^lib(.+)\\.(so|a)(\\..*)?$")
        list(APPEND flags "-l${CMAKE_MATCH_1}")
      else()
        list(APPEND flags "${item}")
      endif()
    else()
      list(APPEND flags "-l${item}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES flags)
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

get_target_property(orvane_deps orvane LINK_LIBRARIES)
orvane_link_flags(ORVANE_STATIC_LIBS ${orvane_deps})
# The library is C++ inside: a C program linking the archive needs these too.
list(APPEND ORVANE_STATIC_LIBS -lstdc++ -lm)
list(JOIN ORVANE_STATIC_LIBS " " ORVANE_PC_LIBS_PRIVATE)

install(TARGETS hemlo ravik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS orvane_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS orvane ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A directory of its own, so the header cannot replace another package's
# archive.h; the pkg-config and CMake files point the compiler at it.
install(FILES orvane/archive.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane)

configure_file(cmake/orvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(ORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvane)
configure_package_config_file(cmake/orvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orvaneConfig.cmake
  INSTALL_DESTINATION ${ORVANE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvaneConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/orvaneConfigVersion.cmake
  DESTINATION ${ORVANE_CMAKE_DIR})

install(FILES doc/hemlo.1 doc/ravik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/orvane.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
