# Installation rules and the CMake and pkg-config packages of the library.
#
# The tether library is installed twice over: shared, as libtether.so with
# the platform layer folded in, so that linking Tether::tether (or
# `pkg-config --libs tether`) is all a consumer needs; and static, as
# libtether.a with libpointhop_platform.a beside it (Tether::tether_static,
# `pkg-config --static`). Headers keep their layer folders under
# include/pointhop, so "tether/Manager.h" and the "platform/..." headers it
# includes resolve as they do in this tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(POINTHOP_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/pointhop)
set(TETHER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tether)

if(TARGET tether)
  add_library(tether_shared SHARED $<TARGET_OBJECTS:tether> $<TARGET_OBJECTS:pointhop_platform>)
  set_target_properties(tether_shared PROPERTIES
    OUTPUT_NAME tether
    EXPORT_NAME tether
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(tether_shared INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${POINTHOP_HEADER_DIR}>)
  # The headers name nlohmann's forward declarations, so its headers are a
  # consumer's too.
  target_link_libraries(tether_shared
    PUBLIC Threads::Threads nlohmann_json::nlohmann_json
    PRIVATE OpenSSL::Crypto)

  target_include_directories(pointhop_platform INTERFACE $<INSTALL_INTERFACE:${POINTHOP_HEADER_DIR}>)
  target_link_libraries(tether INTERFACE nlohmann_json::nlohmann_json)
  set_target_properties(tether PROPERTIES EXPORT_NAME tether_static)
  set_target_properties(pointhop_platform PROPERTIES EXPORT_NAME platform_static)

  install(TARGETS tether_shared tether pointhop_platform EXPORT TetherTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/tether ${PROJECT_SOURCE_DIR}/src/platform
    DESTINATION ${POINTHOP_HEADER_DIR} COMPONENT library
    FILES_MATCHING PATTERN "*.h")
  install(EXPORT TetherTargets NAMESPACE Tether:: DESTINATION ${TETHER_CMAKE_DIR} COMPONENT library)

  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/TetherConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/TetherConfig.cmake
    INSTALL_DESTINATION ${TETHER_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TetherConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TetherConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/TetherConfigVersion.cmake
    DESTINATION ${TETHER_CMAKE_DIR} COMPONENT library)

  # Relative to the .pc file, so that a tree installed under any prefix,
  # or moved, still describes itself.
  file(RELATIVE_PATH TETHER_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/tether.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tether.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tether.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
endif()

# The programs: the window, the headless receiver and the command-line remote.
foreach(program pointhop-receiver pointhop-receiverd tether_tool)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

# The window's desktop entry and icon, and the headless receiver's systemd
# user unit.
if(TARGET pointhop-receiver)
  install(FILES ${PROJECT_SOURCE_DIR}/data/pointhop-receiver.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/data/pointhop-receiver.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT programs)
endif()
if(TARGET pointhop-receiverd)
  set(POINTHOP_RECEIVERD_INSTALLED ${CMAKE_INSTALL_FULL_BINDIR}/pointhop-receiverd)
  configure_file(${PROJECT_SOURCE_DIR}/data/pointhop-receiverd.service
    ${CMAKE_CURRENT_BINARY_DIR}/pointhop-receiverd.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pointhop-receiverd.service
    DESTINATION lib/systemd/user COMPONENT programs)
endif()

# Installing into a scratch prefix and building a consumer against it. The
# sanitizer builds leave it out: their library needs the sanitizer's
# runtime, which a plain consumer does not link.
if(POINTHOP_TESTS AND TARGET tether AND NOT POINTHOP_ASAN AND NOT POINTHOP_TSAN)
  add_test(NAME install_consumer
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check-install.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 300)
endif()
