# pkg-config files beside the CMake package, with the same libraries and flags:
#   qorv_inference.pc        the core and every component (as find_package with none named)
#   qorv_inference-core.pc   the core alone
#   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs qorv_inference-core)
# The static libraries are linked as one group, so their order does not matter.
get_property(_qorv_core_targets GLOBAL PROPERTY QORV_INSTALL_TARGETS)
get_property(_qorv_components GLOBAL PROPERTY QORV_COMPONENTS)

# _qorv_static_libs(OUT TARGETS...): -lNAME for each static library among TARGETS.
function(_qorv_static_libs out)
  set(flags "")
  foreach(t ${ARGN})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND flags "-l${t}")
    endif()
  endforeach()
  string(JOIN " " flags ${flags})
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# _qorv_modules(OUT ENTRIES...): the module names of "PREFIX module" entries.
function(_qorv_modules out)
  set(names "")
  foreach(entry ${ARGN})
    separate_arguments(entry)
    list(GET entry 1 module)
    list(APPEND names ${module})
  endforeach()
  string(JOIN " " names ${names})
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Relocatable: the prefix is found from the .pc file's own folder (the tests install with
# cmake --install --prefix).
set(_qorv_pc_prefix "\${pcfiledir}/../..")
string(REGEX MATCHALL "/" _qorv_slashes "${CMAKE_INSTALL_LIBDIR}")
foreach(_qorv_s ${_qorv_slashes})
  string(APPEND _qorv_pc_prefix "/..")
endforeach()
string(JOIN " " _qorv_sanitizer_flags ${QORV_SANITIZER_LINK_OPTIONS} ${QORV_PGO_LINK_OPTIONS})
set(_qorv_core_requires "openssl zlib icu-uc icu-i18n fmt spdlog nlohmann_json")
_qorv_modules(_qorv_core_modules ${QORV_CORE_PKG_MODULES})
set(_qorv_extra_libs "-lboost_url -pthread")
if(NOT QORV_PC_MAGIC_FOUND)
  string(APPEND _qorv_extra_libs " ${MAGIC_LIBRARY}")
endif()

# _qorv_write_pc(FILE DESCRIPTION COMPONENTS...): one .pc for the core and COMPONENTS.
function(_qorv_write_pc file description)
  set(targets "")
  set(requires "${_qorv_core_requires} ${_qorv_core_modules}")
  set(anchors "")
  foreach(c ${ARGN})
    get_property(ctargets GLOBAL PROPERTY QORV_INSTALL_TARGETS_${c})
    list(APPEND targets ${ctargets})
    get_property(modules GLOBAL PROPERTY QORV_COMPONENT_${c}_PKG_MODULES)
    _qorv_modules(names ${modules})
    string(APPEND requires " ${names}")
    get_property(anchor GLOBAL PROPERTY QORV_COMPONENT_${c}_ANCHOR)
    if(anchor)
      string(APPEND anchors " -Wl,--undefined=${anchor}")
    endif()
  endforeach()
  list(APPEND targets ${_qorv_core_targets})
  _qorv_static_libs(libs ${targets})
  set(content "prefix=${_qorv_pc_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${QORV_INCLUDE_INSTALL_DIR}

Name: ${file}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Cflags: -I\${includedir} -DBOOST_ASIO_HAS_CO_AWAIT -DSPDLOG_FMT_EXTERNAL
Libs: -L\${libdir}${anchors} -Wl,--start-group ${libs} -Wl,--end-group ${_qorv_extra_libs} ${_qorv_sanitizer_flags}
")
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/pkgconfig/${file}.pc" CONTENT "${content}")
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${file}.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endfunction()

_qorv_write_pc(qorv_inference "Asynchronous C++ SDK for AI models, with every component"
               ${_qorv_components})
_qorv_write_pc(qorv_inference-core "Asynchronous C++ SDK for AI models, core only")
