# The installed package: libraries of the selected record layout, static or,
# with BUILD_SHARED_LIBS, shared; TarnwickConfig.cmake with its version file
# and the imported targets tarnwick::core and tarnwick::slam; pkg-config files
# tarnwick-core and tarnwick-slam; and the .deb that CPack builds from it.
#
# The shared libraries are always built (they are links of the objects the
# static ones hold), so the tests check what they export in every build:
# libtarnwick_core.so exports the C API only, libtarnwick_slam.so the C++
# namespace tarnwick (cmake/package/*.map).

include_guard(GLOBAL)
include(CMakePackageConfigHelpers)
find_package(PNG REQUIRED)

set(_variant ${TARNWICK_DEFAULT_VARIANT})
set(_package_dir ${CMAKE_CURRENT_LIST_DIR}/package)
if(TARNWICK_MACOS_VARIANT)
  set(TARNWICK_MACOS_VARIANT_VALUE 1)
else()
  set(TARNWICK_MACOS_VARIANT_VALUE 0)
endif()

# ---- Shared libraries ---------------------------------------------------------
# function(tarnwick_add_shared_library <target> <name> <version script> <objects of...>)
function(tarnwick_add_shared_library target name map)
  set(objects)
  foreach(library IN LISTS ARGN)
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  add_library(${target} SHARED ${objects})
  if(NOT PROJECT_IS_TOP_LEVEL AND NOT BUILD_SHARED_LIBS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)  # a parent project links the static ones
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME tarnwick_${name}
    EXPORT_NAME ${name}
    LINKER_LANGUAGE CXX
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shared)
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                 $<INSTALL_INTERFACE:${TARNWICK_INSTALL_INCLUDEDIR}>)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
    # Every symbol resolved within the library and what it links; not under
    # clang's sanitizers, whose runtime only the executable brings.
    if(NOT (TARNWICK_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()

# tarnwick_external_links(<libraries...>): appends to _public_links and
# _private_links what the libraries link beyond Tarnwick, publicly (their
# headers need it) or privately, and finds the packages of those that are
# imported targets in this directory too.
macro(tarnwick_external_links)
  set(_public_links)
  set(_private_links)
  foreach(_library ${ARGN})
    get_target_property(_interface ${_library} INTERFACE_LINK_LIBRARIES)
    get_target_property(_all ${_library} LINK_LIBRARIES)
    foreach(_link IN LISTS _all)
      if(_link MATCHES "^tarnwick" OR _link MATCHES "-NOTFOUND$")
        continue()
      endif()
      if(_link MATCHES "^PkgConfig::(.+)$")
        # A pkg-config module: found again here and in TarnwickConfig.cmake
        # (pkg_check_modules keeps the module's name in the cache).
        set(_prefix ${CMAKE_MATCH_1})
        if(NOT TARGET ${_link})
          find_package(PkgConfig REQUIRED)
          pkg_check_modules(${_prefix} REQUIRED IMPORTED_TARGET ${${_prefix}_MODULE_NAME})
        endif()
        list(APPEND _config_pkg_config_modules "${_prefix} ${${_prefix}_MODULE_NAME}")
      elseif(_link MATCHES "^([A-Za-z0-9_]+)::" AND NOT TARGET ${_link})
        find_package(${CMAKE_MATCH_1} REQUIRED)
      endif()
      if(_link IN_LIST _interface)
        list(APPEND _public_links ${_link})
      else()
        list(APPEND _private_links ${_link})
      endif()
      if(_link MATCHES "^([A-Za-z0-9_]+)::" AND NOT CMAKE_MATCH_1 STREQUAL "PkgConfig")
        list(APPEND _config_packages ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
endmacro()
set(_config_packages)
set(_config_pkg_config_modules)

tarnwick_add_shared_library(tarnwick_core_shared core ${_package_dir}/tarnwick_core.map
  tarnwick_common tarnwick_random_${_variant} tarnwick_core_${_variant})
tarnwick_variant_definition(tarnwick_core_shared ${_variant})
tarnwick_external_links(tarnwick_common tarnwick_random_${_variant} tarnwick_core_${_variant})
target_link_libraries(tarnwick_core_shared PUBLIC ${_public_links} PRIVATE ${_private_links})

tarnwick_add_shared_library(tarnwick_slam_shared slam ${_package_dir}/tarnwick_slam.map
  tarnwick_io_${_variant} tarnwick_slam_${_variant})
target_include_directories(tarnwick_slam_shared INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/slam/generated>)
tarnwick_external_links(tarnwick_io_${_variant} tarnwick_slam_${_variant})
target_link_libraries(tarnwick_slam_shared PUBLIC tarnwick_core_shared ${_public_links} PRIVATE ${_private_links})
target_compile_features(tarnwick_slam_shared INTERFACE cxx_std_17)

# The package's users find the packages the exported targets name.
list(REMOVE_DUPLICATES _config_packages)
set(TARNWICK_CONFIG_DEPENDENCIES)
foreach(_package IN LISTS _config_packages)
  string(APPEND TARNWICK_CONFIG_DEPENDENCIES "find_dependency(${_package})\n")
endforeach()
list(REMOVE_DUPLICATES _config_pkg_config_modules)
if(_config_pkg_config_modules)
  string(APPEND TARNWICK_CONFIG_DEPENDENCIES "find_dependency(PkgConfig)\n")
endif()
foreach(_module IN LISTS _config_pkg_config_modules)
  string(REPLACE " " ";" _module "${_module}")
  list(GET _module 0 _prefix)
  list(GET _module 1 _name)
  string(APPEND TARNWICK_CONFIG_DEPENDENCIES
    "if(NOT TARGET PkgConfig::${_prefix})\n  pkg_check_modules(${_prefix} REQUIRED IMPORTED_TARGET ${_name})\nendif()\n")
endforeach()

# ---- What the package installs -------------------------------------------------------
# The pkg-config modules the libraries link, for tarnwick-slam's requirements.
set(_pc_modules "libpng, zlib")
foreach(_module IN LISTS _config_pkg_config_modules)
  string(REGEX REPLACE "^[^ ]+ " "" _module "${_module}")
  string(APPEND _pc_modules ", ${_module}")
endforeach()

configure_file(${_package_dir}/variant.h.in ${CMAKE_CURRENT_BINARY_DIR}/package/variant.h @ONLY)
tarnwick_install_headers(common ${CMAKE_CURRENT_BINARY_DIR}/package/variant.h)

if(BUILD_SHARED_LIBS)
  set(TARNWICK_LIBRARY_KIND shared)
  install(TARGETS tarnwick_core_shared tarnwick_slam_shared EXPORT TarnwickTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
  set(TARNWICK_PC_CORE_LIBS "-ltarnwick_core")
  set(TARNWICK_PC_SLAM_LIBS "-ltarnwick_slam")
  set(TARNWICK_PC_SLAM_REQUIRES "Requires: tarnwick-core = ${PROJECT_VERSION}\nRequires.private: ${_pc_modules}")
else()
  set(TARNWICK_LIBRARY_KIND static)
  set(TARNWICK_PC_CORE_LIBS "-ltarnwick_core -ltarnwick_random -ltarnwick_common -lstdc++ -lm -pthread")
  set(TARNWICK_PC_SLAM_LIBS "-ltarnwick_slam -ltarnwick_io")
  # A static archive needs its dependencies on every link, not only in
  # `pkg-config --static` ones. Ceres (the loop closure's optimiser) has no
  # pkg-config module: its library by name, and the glog its headers call.
  set(_pc_slam_modules "${_pc_modules}")
  if("Ceres" IN_LIST _config_packages)
    string(APPEND TARNWICK_PC_SLAM_LIBS " -lceres")
    string(APPEND _pc_slam_modules ", libglog")
  endif()
  set(TARNWICK_PC_SLAM_REQUIRES "Requires: tarnwick-core = ${PROJECT_VERSION}, ${_pc_slam_modules}")
endif()


install(EXPORT TarnwickTargets NAMESPACE tarnwick:: DESTINATION ${TARNWICK_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${_package_dir}/TarnwickConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/package/TarnwickConfig.cmake
  INSTALL_DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/package/TarnwickConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/TarnwickConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/package/TarnwickConfigVersion.cmake
  DESTINATION ${TARNWICK_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config files that find their prefix from where they lie.
file(RELATIVE_PATH TARNWICK_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(_pc tarnwick-core tarnwick-slam)
  configure_file(${_package_dir}/${_pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/package/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/${_pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# ---- The .deb -------------------------------------------------------------------
# One package with everything installed above: the tool with its man page and
# completion, the libraries, headers and package files, the Octave module.
# Only Tarnwick's own build packages; a parent project keeps its CPack setup.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Exact, deterministic 2D laser-scan SLAM: command-line tool, C/C++ library, Octave module")
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpng-dev, pkg-config")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "octave")
set(CPACK_STRIP_FILES ON)
include(CPack)
