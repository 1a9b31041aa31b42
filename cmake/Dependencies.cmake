# Every third-party library the project links, found once here.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS
  log log_setup thread filesystem system chrono date_time stacktrace_backtrace)
find_package(gflags REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)

find_path(LIBCUCKOO_INCLUDE_DIR libcuckoo/cuckoohash_map.hh REQUIRED)
add_library(libcuckoo INTERFACE)
target_include_directories(libcuckoo SYSTEM INTERFACE ${LIBCUCKOO_INCLUDE_DIR})

find_library(TCMALLOC_LIBRARY NAMES tcmalloc REQUIRED)
add_library(tcmalloc UNKNOWN IMPORTED)
set_target_properties(tcmalloc PROPERTIES IMPORTED_LOCATION ${TCMALLOC_LIBRARY})

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
