# What an install gives hosts besides the files: a CMake package (find_package(epsxmp)) and
# pkg-config files, through which a host finds the headers and the module.
#
#   epsxmp::epsxmp    the module, to link (it brings the headers)
#   epsxmp::headers   the headers alone, for hosts that load the module at run time
#   epsxmp::bramble, epsxmp::thistle, epsxmp::juniper
#                     the reference host libraries that the module imports
#   epsxmp_MODULE     the module's installed path, for dlopen / LoadLibrary
#
#   pkg-config epsxmp          -I and -lepsxmp; variable "module" is the module's path
#   pkg-config epsxmp-refhost  epsxmp and the three reference host libraries
include(CMakePackageConfigHelpers)

add_library(epsxmp_headers INTERFACE)
target_include_directories(epsxmp_headers INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(epsxmp_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS epsxmp_headers EXPORT epsxmpTargets)

if(WIN32)
  set(EPSXMP_MODULE_INSTALL_PATH ${CMAKE_INSTALL_BINDIR}/epsxmp.dll)
else()
  set(EPSXMP_MODULE_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/libepsxmp.so)
endif()

set(EPSXMP_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/epsxmp)
install(EXPORT epsxmpTargets NAMESPACE epsxmp:: DESTINATION ${EPSXMP_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/epsxmpConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/epsxmpConfig.cmake
  INSTALL_DESTINATION ${EPSXMP_CMAKE_INSTALL_DIR}
  PATH_VARS EPSXMP_MODULE_INSTALL_PATH)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/epsxmpConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/epsxmpConfig.cmake ${CMAKE_BINARY_DIR}/package/epsxmpConfigVersion.cmake
  DESTINATION ${EPSXMP_CMAKE_INSTALL_DIR})

# The .pc files find the prefix from their own place, so an install can be moved.
file(RELATIVE_PATH EPSXMP_PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" EPSXMP_PC_PREFIX_FROM_PCFILEDIR "${EPSXMP_PC_PREFIX_FROM_PCFILEDIR}")
# A host links the host libraries to have them loaded, calls or no calls: the module binds to them.
if(WIN32)
  set(EPSXMP_PC_NO_AS_NEEDED "")
else()
  set(EPSXMP_PC_NO_AS_NEEDED "-Wl,--no-as-needed ")
endif()
foreach(pc epsxmp epsxmp-refhost)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
