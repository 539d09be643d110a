# cmake --install: the headers (below include/qorv_inference/), the static libraries and an
# exported package, so another project can find_package(qorv_inference CONFIG REQUIRED) and
# link qorv::qorv_inference.
include(CMakePackageConfigHelpers)

set(QORV_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qorv_inference")
get_property(_qorv_install_targets GLOBAL PROPERTY QORV_INSTALL_TARGETS)

install(TARGETS qorv_deps ${_qorv_install_targets}
  EXPORT qorv_inference-targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
foreach(_qorv_dir qorv_support qorv_core qorv_clients qorv_inference)
  install(DIRECTORY "${QORV_ROOT}/${_qorv_dir}/"
    DESTINATION "${QORV_INCLUDE_INSTALL_DIR}/${_qorv_dir}"
    FILES_MATCHING PATTERN "*.hpp" PATTERN "*.inc"
    PATTERN "tests" EXCLUDE)
endforeach()
install(EXPORT qorv_inference-targets NAMESPACE qorv:: DESTINATION "${QORV_PACKAGE_DIR}")

# The package finds the same dependencies again, including the optional pkg-config modules
# this build found (their QORV_HAS_* definitions are part of the exported interface).
string(REPLACE ";" "\" \"" QORV_PACKAGE_PKG_MODULES "\"${QORV_FOUND_PKG_MODULES}\"")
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
