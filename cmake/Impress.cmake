# LibreOffice Impress as the presentation program's automation server.
#
# The loader (src/receiver/ImpressPresentation.cpp) is part of the receiver
# layer everywhere: it registers the server and loads the module
# pointhop-impress.so on first use, so the receiver builds and starts where
# LibreOffice is absent and reports "Error..." when a command needs it. The
# module itself, which links LibreOffice's UNO libraries, is built only where
# the office's SDK is found.
if(NOT TARGET pointhop_receiver)
  return()
endif()
include(GNUInstallDirs)

set(POINTHOP_IMPRESS_MODULE_NAME pointhop-impress.so)
set(POINTHOP_IMPRESS_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pointhop)
file(RELATIVE_PATH _pointhop_impress_from_bin
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/pointhop/${POINTHOP_IMPRESS_MODULE_NAME})

target_sources(pointhop_receiver PRIVATE ${PROJECT_SOURCE_DIR}/src/receiver/ImpressPresentation.cpp)
target_link_libraries(pointhop_receiver PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(pointhop_receiver PRIVATE
  POINTHOP_IMPRESS_MODULE_NAME="${POINTHOP_IMPRESS_MODULE_NAME}"
  POINTHOP_IMPRESS_FROM_BIN="${_pointhop_impress_from_bin}"
  POINTHOP_IMPRESS_INSTALLED="${CMAKE_INSTALL_FULL_LIBDIR}/pointhop/${POINTHOP_IMPRESS_MODULE_NAME}")

# LibreOffice's libraries are not built with the sanitizers, and mixing them
# into an instrumented process gives false reports or crashes: sanitizer
# builds leave the server out (the loader then reports it missing).
if(POINTHOP_ASAN OR POINTHOP_TSAN)
  message(STATUS "Impress server: not built in a sanitizer build")
  return()
endif()

set(LIBREOFFICE_PROGRAM_DIR /usr/lib/libreoffice/program CACHE PATH "LibreOffice's program folder")
set(LIBREOFFICE_SDK_DIR /usr/lib/libreoffice/sdk CACHE PATH "LibreOffice's SDK folder")
find_program(LIBREOFFICE_CPPUMAKER cppumaker PATHS ${LIBREOFFICE_SDK_DIR}/bin NO_DEFAULT_PATH)
find_path(LIBREOFFICE_INCLUDE_DIR cppuhelper/bootstrap.hxx PATHS /usr/include/libreoffice)
find_library(LIBREOFFICE_CPPUHELPER uno_cppuhelpergcc3 PATHS ${LIBREOFFICE_SDK_DIR}/lib NO_DEFAULT_PATH)
find_library(LIBREOFFICE_CPPU uno_cppu PATHS ${LIBREOFFICE_SDK_DIR}/lib NO_DEFAULT_PATH)
find_library(LIBREOFFICE_SAL uno_sal PATHS ${LIBREOFFICE_SDK_DIR}/lib NO_DEFAULT_PATH)
set(_libreoffice_types ${LIBREOFFICE_PROGRAM_DIR}/types.rdb ${LIBREOFFICE_PROGRAM_DIR}/types/offapi.rdb)
foreach(_required LIBREOFFICE_CPPUMAKER LIBREOFFICE_INCLUDE_DIR LIBREOFFICE_CPPUHELPER LIBREOFFICE_CPPU
    LIBREOFFICE_SAL)
  if(NOT ${_required})
    message(STATUS "Impress server: LibreOffice's SDK not found (${_required}); not built")
    return()
  endif()
endforeach()
foreach(_types ${_libreoffice_types})
  if(NOT EXISTS ${_types})
    message(STATUS "Impress server: ${_types} not found; not built")
    return()
  endif()
endforeach()

# The SDK ships no C++ headers for the office's API: they are generated from
# the office's type databases (in about a second). Generating them all spares
# tracking which types the helpers' headers pull in.
set(_uno_headers ${CMAKE_CURRENT_BINARY_DIR}/uno-headers)
add_custom_command(
  OUTPUT ${_uno_headers}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_uno_headers}
  COMMAND ${LIBREOFFICE_CPPUMAKER} -Gc -O${_uno_headers} ${_libreoffice_types}
  COMMAND ${CMAKE_COMMAND} -E touch ${_uno_headers}/stamp
  DEPENDS ${_libreoffice_types}
  COMMENT "Generating LibreOffice's C++ API headers"
  VERBATIM)
add_custom_target(pointhop_uno_headers DEPENDS ${_uno_headers}/stamp)

add_library(pointhop_uno INTERFACE)
add_dependencies(pointhop_uno pointhop_uno_headers)
target_include_directories(pointhop_uno SYSTEM INTERFACE ${_uno_headers} ${LIBREOFFICE_INCLUDE_DIR})
target_compile_definitions(pointhop_uno INTERFACE LINUX UNX GCC CPPU_ENV=gcc3
  LIBREOFFICE_PROGRAM_DIR="${LIBREOFFICE_PROGRAM_DIR}")
target_link_libraries(pointhop_uno INTERFACE ${LIBREOFFICE_CPPUHELPER} ${LIBREOFFICE_CPPU} ${LIBREOFFICE_SAL})

add_library(pointhop-impress MODULE ${PROJECT_SOURCE_DIR}/src/receiver/ImpressServer.cpp)
target_include_directories(pointhop-impress PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pointhop-impress PRIVATE pointhop_uno)
# The office's helper libraries live only in its program folder.
set_target_properties(pointhop-impress PROPERTIES
  PREFIX ""
  OUTPUT_NAME pointhop-impress
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  CXX_VISIBILITY_PRESET hidden
  BUILD_RPATH ${LIBREOFFICE_PROGRAM_DIR}
  INSTALL_RPATH ${LIBREOFFICE_PROGRAM_DIR})
target_compile_definitions(pointhop_receiver PRIVATE
  POINTHOP_IMPRESS_BUILT="$<TARGET_FILE:pointhop-impress>")
install(TARGETS pointhop-impress LIBRARY DESTINATION ${POINTHOP_IMPRESS_INSTALL_DIR} COMPONENT programs)

# The integration test drives a private office of its own through the
# receiver's commands; it is an executable of its own, labelled "impress".
if(POINTHOP_TESTS)
  find_package(GTest REQUIRED)
  file(GLOB _impress_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/receiver/Impress*.cpp)
  if(_impress_tests)
    add_executable(impress_tests ${_impress_tests})
    target_include_directories(impress_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(impress_tests PRIVATE pointhop_receiver pointhop_uno GTest::gtest GTest::gtest_main)
    set_target_properties(impress_tests PROPERTIES BUILD_RPATH ${LIBREOFFICE_PROGRAM_DIR})
    add_dependencies(impress_tests pointhop-impress)
    enable_testing()
    add_test(NAME impress_tests COMMAND impress_tests)
    set_tests_properties(impress_tests PROPERTIES LABELS impress TIMEOUT 180)
  endif()
endif()
