# Third-party dependencies, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
# pkg-config modules get a prefix of our own: the installed package creates the same
# PkgConfig::QORV_PC_* targets again in the consumer, where plain names could clash.
pkg_check_modules(QORV_PC_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(QORV_PC_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(QORV_PC_MAGIC IMPORTED_TARGET libmagic)
set(QORV_FOUND_PKG_MODULES "QORV_PC_PCRE2 libpcre2-8" "QORV_PC_RE2 re2")
if(QORV_PC_MAGIC_FOUND)
  list(APPEND QORV_FOUND_PKG_MODULES "QORV_PC_MAGIC libmagic")
else()
  find_library(MAGIC_LIBRARY magic REQUIRED)
endif()
if(QORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark QUIET)

add_library(qorv_deps INTERFACE)
add_library(qorv::deps ALIAS qorv_deps)
set_target_properties(qorv_deps PROPERTIES EXPORT_NAME deps)
target_link_libraries(qorv_deps INTERFACE
  Threads::Threads Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog ICU::uc ICU::i18n
  PkgConfig::QORV_PC_PCRE2 PkgConfig::QORV_PC_RE2)
if(QORV_PC_MAGIC_FOUND)
  target_link_libraries(qorv_deps INTERFACE PkgConfig::QORV_PC_MAGIC)
else()
  target_link_libraries(qorv_deps INTERFACE ${MAGIC_LIBRARY})
endif()
# Asio: coroutines and no deprecated interfaces; Beast/Asio stay out of public headers.
target_compile_definitions(qorv_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT SPDLOG_FMT_EXTERNAL)

# Media, archives, YAML, gRPC, JOSE and audio devices. Linked as needed; a library that is
# missing turns its feature off (QORV_HAS_<NAME>) instead of failing the build.
set(_qorv_optional
  "AVFORMAT libavformat" "AVCODEC libavcodec" "AVDEVICE libavdevice" "AVUTIL libavutil"
  "SWRESAMPLE libswresample" "SWSCALE libswscale" "SOXR soxr" "JPEG libjpeg" "WEBP libwebp"
  "WEBPDEMUX libwebpdemux" "ZIP libzip" "YAMLCPP yaml-cpp" "GRPCPP grpc++" "PROTOBUF protobuf"
  "CJOSE cjose" "PORTAUDIO portaudio-2.0" "STB stb")
foreach(entry ${_qorv_optional})
  separate_arguments(entry)
  list(GET entry 0 var)
  list(GET entry 1 module)
  pkg_check_modules(QORV_PC_${var} QUIET IMPORTED_TARGET ${module})
  if(QORV_PC_${var}_FOUND)
    target_link_libraries(qorv_deps INTERFACE PkgConfig::QORV_PC_${var})
    target_compile_definitions(qorv_deps INTERFACE QORV_HAS_${var}=1)
    # The installed package finds the same modules again.
    list(APPEND QORV_FOUND_PKG_MODULES "QORV_PC_${var} ${module}")
  endif()
endforeach()
find_program(QORV_PROTOC protoc)
find_program(QORV_GRPC_CPP_PLUGIN grpc_cpp_plugin)
