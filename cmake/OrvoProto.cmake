# orvo_proto_library(<target> PROTOS <file.proto>... [DEPS <target>...] [GRPC])
#
# Compiles .proto files of the current source directory (which is their import
# root) into a static library of their own, so that generated code is built
# once and kept out of the rest of the build. Files may sit in subdirectories
# of the import root; generated headers keep that relative path and are found
# through the current binary directory. DEPS names other proto libraries whose
# files these import. GRPC also generates gRPC service stubs.
function(orvo_proto_library target)
  cmake_parse_arguments(ARG "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(import_args -I${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dep ${ARG_DEPS})
    get_target_property(dep_root ${dep} ORVO_PROTO_ROOT)
    list(APPEND import_args -I${dep_root})
  endforeach()
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outs ${CMAKE_CURRENT_BINARY_DIR}/${stem}.pb.cc ${CMAKE_CURRENT_BINARY_DIR}/${stem}.pb.h)
    set(plugin_args)
    if(ARG_GRPC)
      list(APPEND outs ${CMAKE_CURRENT_BINARY_DIR}/${stem}.grpc.pb.cc ${CMAKE_CURRENT_BINARY_DIR}/${stem}.grpc.pb.h)
      set(plugin_args --grpc_out=${CMAKE_CURRENT_BINARY_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${import_args} --cpp_out=${CMAKE_CURRENT_BINARY_DIR} ${plugin_args}
              ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()
  add_library(${target} STATIC ${srcs})
  # Generated code is not ours to warn about, nor to step through: without
  # debug information it compiles in about two thirds of the time.
  target_compile_options(${target} PRIVATE -w -g0)
  # Each generated file defines the same file-scope tables.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  if(QUARNEL_SANITIZE)
    # Nor to check: libprotobuf and gRPC themselves are not instrumented, and
    # instrumenting their generated code took a seventh of a sanitizer build.
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  set_target_properties(${target} PROPERTIES ORVO_PROTO_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
