# Components: the parts with heavy dependencies, each in libraries of its own, so that a
# program links (and a consumer's find_package looks for) only what it uses. The core
# (qorv::qorv_inference and the layers below it) needs none of them.
#
#   media     image and audio codecs (FFmpeg, stb, libjpeg, libwebp, soxr) for the content
#             policy's image and audio constraints: qorv::qorv_inference_media
#   realtime  the realtime sessions and their device and file streamers (FFmpeg with
#             libavdevice and libswscale, PortAudio, the media support folder with its
#             soxr resampler; protobuf): qorv::qorv_inference_realtime. Its unit announces
#             "soxr" and "pydub" itself, so it does not lean on the media component, and
#             installs what the sessions' constructors and `_start` (core code,
#             realtime_session/core/) forward to
#   xai       the gRPC transport (grpc++, protobuf; qorv_clients/grpc/ as
#             qorv::qorv_clients_grpc): qorv::qorv_inference_xai. Built when QORV_WITH_XAI
#             is ON (QorvDependencies.cmake: the default when gRPC is found)
#
# A component is a qorv_component() call below: its sources, the support folders that become
# its own libraries and its pkg-config modules. Without the component, the feature it serves
# raises the missing-package error naming the extra. Its libraries are exported in an export
# set of their own (qorv_inference-NAME-targets.cmake) and its modules are found again by
# the installed package only when it is asked for (or when no component is named).

# The support folders that belong to a component, not to qorv::qorv_support.
set(QORV_COMPONENT_SUPPORT_FOLDERS media)
# The folders of qorv_inference/ that are components of their own, not of the core.
set(QORV_COMPONENT_INFERENCE_FOLDERS realtime_session)
# The core's parts of those folders: what a program that constructs their classes links
# without the component (the realtime sessions' constructors, behind the table the component
# installs).
set(QORV_COMPONENT_CORE_PARTS qorv_inference/realtime_session/core)
# The folders of qorv_clients/ that belong to a component (qorv_clients_<folder>), not to
# qorv::qorv_clients; left out of the core whether or not their component is built.
set(QORV_COMPONENT_CLIENT_FOLDERS grpc xai)

# qorv_component(NAME [ANCHOR SYMBOL] [SOURCES ...] [FOLDERS ...] [SUPPORT ...] [CLIENTS ...]
# [DEPS ...] [PKG_MODULES "VAR module" ...]): qorv_inference_NAME, a static library of SOURCES
# (below qorv_inference/component_units/) and of every source of the FOLDERS of qorv_inference/,
# with the support folders SUPPORT (qorv_support_<folder>) and the client folders CLIENTS
# (qorv_clients_<folder>, on qorv_clients), linked with DEPS and the pkg-config modules
# found of PKG_MODULES; each one found defines QORV_HAS_<VAR> for these libraries only. SYMBOL
# is the unit's anchor, kept by a link option, for a component nothing refers to by name.
# LINK_ONLY: modules the component requires (QORV_WITH_XAI checked them), whose compile
# flags stay with its own libraries (gRPC's NOMINMAX would otherwise reach every program
# that links it, and its precompiled header).
function(qorv_component name)
  cmake_parse_arguments(ARG "LINK_ONLY" "ANCHOR" "SOURCES;FOLDERS;SUPPORT;CLIENTS;DEPS;PKG_MODULES"
                        ${ARGN})
  set(deps_target qorv_${name}_deps)
  add_library(${deps_target} INTERFACE)
  set_target_properties(${deps_target} PROPERTIES EXPORT_NAME ${name}_deps)
  set(found "")
  set(definitions "")
  set(own_modules "")
  foreach(entry ${ARG_PKG_MODULES})
    separate_arguments(entry)
    list(GET entry 0 var)
    list(GET entry 1 module)
    # A module found already (grpc++, by QorvDependencies.cmake) is not looked for again.
    if(NOT TARGET PkgConfig::QORV_PC_${var})
      pkg_check_modules(QORV_PC_${var} QUIET IMPORTED_TARGET ${module})
    endif()
    if(QORV_PC_${var}_FOUND)
      # A LINK_ONLY component needs its modules (no QORV_HAS_ definitions to tell).
      if(ARG_LINK_ONLY)
        target_link_libraries(${deps_target} INTERFACE $<LINK_ONLY:PkgConfig::QORV_PC_${var}>)
        list(APPEND own_modules PkgConfig::QORV_PC_${var})
      else()
        target_link_libraries(${deps_target} INTERFACE PkgConfig::QORV_PC_${var})
        list(APPEND definitions QORV_HAS_${var}=1)
      endif()
      list(APPEND found "QORV_PC_${var} ${module}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QORV_COMPONENT_${name}_PKG_MODULES "${found}")
  set_property(GLOBAL APPEND PROPERTY QORV_COMPONENTS ${name})
  set_property(GLOBAL APPEND PROPERTY QORV_INSTALL_TARGETS_${name} ${deps_target})

  set(support "")
  foreach(folder ${ARG_SUPPORT})
    qorv_library(qorv_support_${folder} qorv_support/${folder}
                 DEPS qorv::deps ${deps_target} SCAN_SUPPORT COMPONENT ${name})
    target_compile_definitions(qorv_support_${folder} PRIVATE ${definitions})
    target_link_libraries(qorv_support_${folder} PRIVATE ${own_modules})
    list(APPEND support qorv_support_${folder})
  endforeach()
  foreach(folder ${ARG_CLIENTS})
    qorv_library(qorv_clients_${folder} qorv_clients/${folder}
                 DEPS qorv_clients ${deps_target} SCAN_SUPPORT COMPONENT ${name})
    target_compile_definitions(qorv_clients_${folder} PRIVATE ${definitions})
    target_link_libraries(qorv_clients_${folder} PRIVATE ${own_modules})
    list(APPEND support qorv_clients_${folder})
    set_property(GLOBAL PROPERTY QORV_CLIENT_FOLDER_${folder}_COMPONENT ${name})
  endforeach()
  set(srcs "")
  foreach(s ${ARG_SOURCES})
    list(APPEND srcs "${QORV_ROOT}/qorv_inference/component_units/${s}")
  endforeach()
  set(unity NO_UNITY)
  foreach(folder ${ARG_FOLDERS})
    _qorv_sources(folder_srcs "qorv_inference/${folder}")
    list(APPEND srcs ${folder_srcs})
    set(unity "")
  endforeach()
  qorv_library(qorv_inference_${name} qorv_inference/component_units SOURCES ${srcs}
               DEPS qorv_inference ${support} ${ARG_DEPS} ${deps_target} COMPONENT ${name}
               ${unity})
  target_compile_definitions(qorv_inference_${name} PRIVATE ${definitions})
  get_target_property(type qorv_inference_${name} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(qorv_inference_${name} PRIVATE ${own_modules})
  endif()
  if(ARG_ANCHOR)
    target_link_options(qorv_inference_${name} INTERFACE "LINKER:--undefined=${ARG_ANCHOR}")
  endif()
  set_property(GLOBAL PROPERTY QORV_COMPONENT_${name}_ANCHOR "${ARG_ANCHOR}")
endfunction()

function(qorv_components)
  qorv_component(media ANCHOR qorv_inference_media_component SOURCES media.cpp SUPPORT media
    PKG_MODULES "AVFORMAT libavformat" "AVCODEC libavcodec" "AVUTIL libavutil"
                "SWRESAMPLE libswresample" "SOXR soxr" "JPEG libjpeg" "WEBP libwebp"
                "WEBPDEMUX libwebpdemux" "STB stb")
  qorv_component(realtime ANCHOR qorv_inference_realtime_component SOURCES realtime.cpp
    FOLDERS realtime_session DEPS qorv_support_media qorv_support_websocket qorv_support_crypto
    PKG_MODULES "RT_AVFORMAT libavformat" "RT_AVCODEC libavcodec" "RT_AVUTIL libavutil"
                "RT_AVDEVICE libavdevice" "RT_SWSCALE libswscale" "RT_SWRESAMPLE libswresample"
                "RT_PORTAUDIO portaudio-2.0" "RT_PROTOBUF protobuf" "RT_SOXR soxr")
  # The Pipecat frames, compiled into the component (without protobuf its session raises
  # the missing-package error).
  if(QORV_PROTOC AND QORV_PC_RT_PROTOBUF_FOUND)
    qorv_protobuf_generate(qorv_inference_realtime EMBED
      qorv_inference/realtime_session/protocol/frames.proto)
  endif()
  if(QORV_WITH_XAI)
    qorv_component(xai LINK_ONLY ANCHOR qorv_inference_xai_component SOURCES xai.cpp
      CLIENTS grpc xai PKG_MODULES "GRPCPP grpc++" "PROTOBUF protobuf")
    # The xAI client (qorv_clients/xai/) stands on the transport and compiles its own
    # definitions' generated code, once, into itself.
    target_link_libraries(qorv_clients_xai PUBLIC qorv_clients_grpc)
    qorv_protobuf_generate(qorv_clients_xai EMBED
      qorv_clients/xai/proto/usage.proto qorv_clients/xai/proto/sample.proto
      qorv_clients/xai/proto/image.proto qorv_clients/xai/proto/chat.proto
      qorv_clients/xai/proto/models.proto qorv_clients/xai/proto/files.proto)
  endif()
endfunction()

# qorv_protobuf_generate(TARGET PROTOS...): the protobuf code (and the gRPC stubs, for a file
# that declares a service) of PROTOS, paths from the tree's root, generated at build time
# below the build folder and compiled once, one unit per file, in a library of its own
# (TARGET_proto), which TARGET links; its headers are included by the same path as the
# .proto ("tests/x/echo.pb.h"). Generated code is not ours to warn about. EMBED: the units
# are compiled into TARGET itself (an installed library), its headers seen while building
# only.
function(qorv_protobuf_generate target)
  cmake_parse_arguments(ARG "EMBED" "" "" ${ARGN})
  if(NOT QORV_PROTOC)
    message(FATAL_ERROR "${target}: protoc (protobuf-compiler) was not found")
  endif()
  set(out_dir "${CMAKE_BINARY_DIR}/qorv_proto")
  set(generated "")
  set(grpc FALSE)
  foreach(proto ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(stem "${proto}" NAME_WE)
    get_filename_component(rel_dir "${proto}" DIRECTORY)
    set(base "${out_dir}/${rel_dir}/${stem}")
    set(outputs "${base}.pb.cc" "${base}.pb.h")
    set(args --cpp_out=${out_dir})
    file(STRINGS "${QORV_ROOT}/${proto}" services REGEX "^[ \t]*service[ \t]")
    if(services)
      if(NOT QORV_WITH_XAI)
        message(FATAL_ERROR "${proto} declares a service: its stubs need QORV_WITH_XAI")
      endif()
      set(grpc TRUE)
      list(APPEND outputs "${base}.grpc.pb.cc" "${base}.grpc.pb.h")
      list(APPEND args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${QORV_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(OUTPUT ${outputs}
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
      COMMAND "${QORV_PROTOC}" -I "${QORV_ROOT}" ${args} "${proto}"
      DEPENDS "${QORV_ROOT}/${proto}" WORKING_DIRECTORY "${QORV_ROOT}"
      COMMENT "protoc ${proto}" VERBATIM)
    list(APPEND generated ${outputs})
  endforeach()
  set_source_files_properties(${generated} PROPERTIES GENERATED ON HEADER_FILE_ONLY ON)
  # One unit per file: the generated code of two files cannot share one (each defines the
  # same file-local tables).
  set(units "")
  foreach(proto ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(stem "${proto}" NAME_WE)
    get_filename_component(rel_dir "${proto}" DIRECTORY)
    set(one "#include \"${rel_dir}/${stem}.pb.cc\"\n")
    if(EXISTS "${QORV_ROOT}/${proto}")
      file(STRINGS "${QORV_ROOT}/${proto}" services REGEX "^[ \t]*service[ \t]")
      if(services)
        string(APPEND one "#include \"${rel_dir}/${stem}.grpc.pb.cc\"\n")
      endif()
    endif()
    set(u "${out_dir}/${target}_${stem}_proto.cpp")
    file(CONFIGURE OUTPUT "${u}" CONTENT "// Generated: the protobuf code of ${proto}.\n${one}"
         @ONLY)
    list(APPEND units "${u}")
  endforeach()
  set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS "-w"
                              SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  if(ARG_EMBED)
    target_sources(${target} PRIVATE ${units} ${generated})
    target_include_directories(${target} SYSTEM PUBLIC "$<BUILD_INTERFACE:${out_dir}>")
    return()
  endif()
  add_library(${target}_proto STATIC ${units} ${generated})
  target_include_directories(${target}_proto SYSTEM PUBLIC "${out_dir}")
  target_compile_options(${target}_proto PRIVATE -w)
  # The xai component's protobuf, else the realtime component's (the same module).
  if(TARGET PkgConfig::QORV_PC_PROTOBUF)
    set(protobuf PkgConfig::QORV_PC_PROTOBUF)
  else()
    set(protobuf PkgConfig::QORV_PC_RT_PROTOBUF)
  endif()
  target_link_libraries(${target}_proto PUBLIC ${protobuf} PRIVATE $<BUILD_INTERFACE:qorv_flags>)
  if(grpc)
    target_link_libraries(${target}_proto PUBLIC PkgConfig::QORV_PC_GRPCPP)
  endif()
  target_link_libraries(${target} PRIVATE ${target}_proto)
endfunction()
