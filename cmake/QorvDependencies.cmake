# Third-party dependencies, all from Debian packages (scripts/setup.sh installs them).
# qorv::deps carries what the core libraries need; each component (QorvComponents.cmake)
# finds its own, so a program that uses only the core loads none of theirs.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL REQUIRED)
# CRC32 of the AWS event stream.
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
# pkg-config modules get a prefix of our own: the installed package creates the same
# PkgConfig::QORV_PC_* targets again in the consumer, where plain names could clash.
# QORV_CORE_PKG_MODULES lists them as "PREFIX module" for the installed package.
pkg_check_modules(QORV_PC_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(QORV_PC_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(QORV_PC_ZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(QORV_PC_YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(QORV_PC_MAGIC IMPORTED_TARGET libmagic)
set(QORV_CORE_PKG_MODULES "QORV_PC_PCRE2 libpcre2-8" "QORV_PC_RE2 re2" "QORV_PC_ZIP libzip"
    "QORV_PC_YAMLCPP yaml-cpp")
if(QORV_PC_MAGIC_FOUND)
  list(APPEND QORV_CORE_PKG_MODULES "QORV_PC_MAGIC libmagic")
else()
  find_library(MAGIC_LIBRARY magic REQUIRED)
endif()
# gRPC and protobuf are the components' only, never qorv::deps (QorvComponents.cmake links
# them): protobuf and protoc for realtime and xai, grpc++ and its protoc plugin for xai alone.
# QORV_WITH_XAI (the xai component: the gRPC transport) defaults ON when all of them are
# found; OFF, nothing of gRPC is looked for.
find_program(QORV_PROTOC protoc)
set(_qorv_xai_missing "")
if(NOT DEFINED QORV_WITH_XAI OR QORV_WITH_XAI)
  # grpc++ through gRPC's own CMake package, as PkgConfig::QORV_PC_GRPCPP all the same (the
  # module the components and the package name): pkgconf walks gRPC's abseil graph for about
  # a second per query, and FindPkgConfig asks a module eighteen, 21 s of a configure.
  find_package(gRPC CONFIG QUIET)
  set(QORV_PC_GRPCPP_FOUND FALSE)
  if(TARGET gRPC::grpc++)
    add_library(PkgConfig::QORV_PC_GRPCPP INTERFACE IMPORTED)
    target_link_libraries(PkgConfig::QORV_PC_GRPCPP INTERFACE gRPC::grpc++)
    set(QORV_PC_GRPCPP_FOUND TRUE)
  endif()
  pkg_check_modules(QORV_PC_PROTOBUF QUIET IMPORTED_TARGET protobuf)
  find_program(QORV_GRPC_CPP_PLUGIN grpc_cpp_plugin)
  foreach(_qorv_need QORV_PC_GRPCPP_FOUND:grpc++ QORV_PC_PROTOBUF_FOUND:protobuf
                     QORV_PROTOC:protoc QORV_GRPC_CPP_PLUGIN:grpc_cpp_plugin)
    string(REPLACE ":" ";" _qorv_need "${_qorv_need}")
    list(GET _qorv_need 0 _qorv_var)
    list(GET _qorv_need 1 _qorv_what)
    if(NOT ${_qorv_var})
      list(APPEND _qorv_xai_missing ${_qorv_what})
    endif()
  endforeach()
endif()
if(_qorv_xai_missing)
  set(_qorv_xai_default OFF)
else()
  set(_qorv_xai_default ON)
endif()
option(QORV_WITH_XAI "Build the xai component (the gRPC transport)" ${_qorv_xai_default})
if(QORV_WITH_XAI AND _qorv_xai_missing)
  message(FATAL_ERROR "QORV_WITH_XAI needs ${_qorv_xai_missing} (libgrpc++-dev "
                      "protobuf-compiler-grpc libprotobuf-dev), or -DQORV_WITH_XAI=OFF")
endif()

if(QORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark QUIET)

add_library(qorv_deps INTERFACE)
add_library(qorv::deps ALIAS qorv_deps)
set_target_properties(qorv_deps PROPERTIES EXPORT_NAME deps)
target_link_libraries(qorv_deps INTERFACE
  Threads::Threads Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog ICU::uc ICU::i18n
  PkgConfig::QORV_PC_PCRE2 PkgConfig::QORV_PC_RE2 PkgConfig::QORV_PC_ZIP
  PkgConfig::QORV_PC_YAMLCPP)
if(QORV_PC_MAGIC_FOUND)
  target_link_libraries(qorv_deps INTERFACE PkgConfig::QORV_PC_MAGIC)
else()
  target_link_libraries(qorv_deps INTERFACE ${MAGIC_LIBRARY})
endif()
# The public headers await Asio coroutines and log through spdlog with the system's fmt;
# nothing else of this tree's own choices (deprecated Asio interfaces off, which optional
# libraries were found) reaches a consumer: those are in qorv_flags (QorvToolchain.cmake)
# and in the private definitions of the components.
target_compile_definitions(qorv_deps INTERFACE BOOST_ASIO_HAS_CO_AWAIT SPDLOG_FMT_EXTERNAL)
