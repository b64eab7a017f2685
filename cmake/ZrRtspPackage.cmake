# What `cmake --install` adds for hosts: the CMake package (ZrRtsp::ZrRtsp, ZrRtsp_MODULE,
# ZrRtsp_INCLUDE_DIR, the version) and zrrtsp.pc, both with the project's version.
include(CMakePackageConfigHelpers)

set(ZR_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZrRtsp)
# The soname's file: what a host dlopens (configure_package_config_file takes no generator
# expression, so the number is read from the target).
get_target_property(zr_soversion ZrRtsp SOVERSION)
set(ZR_MODULE_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/libZrRtsp.so.${zr_soversion})

target_include_directories(ZrRtsp INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(EXPORT ZrRtspTargets NAMESPACE ZrRtsp:: DESTINATION ${ZR_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZrRtspConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZrRtspConfig.cmake
  INSTALL_DESTINATION ${ZR_PACKAGE_DIR}
  PATH_VARS ZR_MODULE_INSTALL_PATH CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZrRtspConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZrRtspConfig.cmake ${CMAKE_BINARY_DIR}/ZrRtspConfigVersion.cmake
  DESTINATION ${ZR_PACKAGE_DIR})

# Inside this build the example host uses the same names as outside it.
add_library(ZrRtsp::ZrRtsp ALIAS ZrRtsp)
set(ZrRtsp_MODULE $<TARGET_FILE:ZrRtsp>)
set(ZrRtsp_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/include)
