# cmake --install: the headers (below include/qorv_inference/), the static libraries, an
# exported CMake package with components (find_package(qorv_inference CONFIG REQUIRED
# [COMPONENTS core media])) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(QORV_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qorv_inference")
get_property(_qorv_install_targets GLOBAL PROPERTY QORV_INSTALL_TARGETS)
get_property(_qorv_components GLOBAL PROPERTY QORV_COMPONENTS)

# One export set for the core, one per component: the package reads a component's targets
# (and looks for its dependencies) only when it is asked for.
install(TARGETS qorv_deps ${_qorv_install_targets}
  EXPORT qorv_inference-core-targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(EXPORT qorv_inference-core-targets NAMESPACE qorv:: DESTINATION "${QORV_PACKAGE_DIR}")
set(QORV_PACKAGE_COMPONENT_MODULES "")
foreach(_qorv_c ${_qorv_components})
  get_property(_qorv_targets GLOBAL PROPERTY QORV_INSTALL_TARGETS_${_qorv_c})
  install(TARGETS ${_qorv_targets}
    EXPORT qorv_inference-${_qorv_c}-targets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(EXPORT qorv_inference-${_qorv_c}-targets NAMESPACE qorv::
          DESTINATION "${QORV_PACKAGE_DIR}")
  get_property(_qorv_modules GLOBAL PROPERTY QORV_COMPONENT_${_qorv_c}_PKG_MODULES)
  string(REPLACE ";" "\" \"" _qorv_modules "\"${_qorv_modules}\"")
  string(APPEND QORV_PACKAGE_COMPONENT_MODULES
         "set(_qorv_component_modules_${_qorv_c} ${_qorv_modules})\n")
endforeach()
foreach(_qorv_dir qorv_support qorv_core qorv_clients qorv_inference)
  install(DIRECTORY "${QORV_ROOT}/${_qorv_dir}/"
    DESTINATION "${QORV_INCLUDE_INSTALL_DIR}/${_qorv_dir}"
    FILES_MATCHING PATTERN "*.hpp" PATTERN "*.inc"
    PATTERN "tests" EXCLUDE)
endforeach()
install(FILES "${QORV_ROOT}/qorv_inference.hpp" DESTINATION "${QORV_INCLUDE_INSTALL_DIR}")

# The package finds the same dependencies again, the optional pkg-config modules of a
# component only when that component is loaded.
set(QORV_PACKAGE_COMPONENTS "${_qorv_components}")
# The core's pkg-config modules are recorded as the imported targets this build found
# (libraries by their full path), and FindThreads' probes as this build answered them: the
# package recreates them without running pkg-config or a test compilation, which a
# core-only consumer would otherwise pay for at every configure.
# _qorv_record(TARGET WHAT): the line of the package that recreates TARGET.
function(_qorv_record target what)
  set(record "")
  foreach(property INTERFACE_LINK_LIBRARIES INTERFACE_INCLUDE_DIRECTORIES
                   INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS)
    get_target_property(value ${target} ${property})
    if(NOT value)
      set(value "")
    endif()
    string(APPEND record " \"${value}\"")
  endforeach()
  set(QORV_PACKAGE_RECORDED_TARGETS
      "${QORV_PACKAGE_RECORDED_TARGETS}_qorv_recorded_target(${target} \"${what}\"${record})\n"
      PARENT_SCOPE)
endfunction()
set(QORV_PACKAGE_RECORDED_TARGETS "")
set(QORV_PACKAGE_THREAD_PROBES "")
foreach(_qorv_var CMAKE_HAVE_PTHREAD_H CMAKE_HAVE_LIBC_PTHREAD CMAKE_HAVE_PTHREADS_CREATE
                  CMAKE_HAVE_PTHREAD_CREATE THREADS_HAVE_PTHREAD_ARG)
  if(DEFINED ${_qorv_var})
    string(APPEND QORV_PACKAGE_THREAD_PROBES "${_qorv_var}=${${_qorv_var}};")
  endif()
endforeach()
foreach(_qorv_entry ${QORV_CORE_PKG_MODULES})
  separate_arguments(_qorv_entry)
  list(GET _qorv_entry 0 _qorv_prefix)
  list(GET _qorv_entry 1 _qorv_module)
  _qorv_record(PkgConfig::${_qorv_prefix} "the pkg-config module ${_qorv_module}")
endforeach()
set(QORV_PACKAGE_MAGIC_LIBRARY "")
if(NOT QORV_PC_MAGIC_FOUND)
  set(QORV_PACKAGE_MAGIC_LIBRARY "${MAGIC_LIBRARY}")
endif()
configure_package_config_file("${QORV_ROOT}/cmake/qorv_inferenceConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/qorv_inferenceConfig.cmake"
  INSTALL_DESTINATION "${QORV_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/qorv_inferenceConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/qorv_inferenceConfig.cmake"
              "${PROJECT_BINARY_DIR}/qorv_inferenceConfigVersion.cmake"
        DESTINATION "${QORV_PACKAGE_DIR}")

include(QorvPkgConfig)
