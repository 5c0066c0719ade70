# The inference library's dependencies as imported targets: XNNPACK::XNNPACK, pthreadpool::pthreadpool,
# and the header-only flatbuffers::headers and fp16::fp16. Debian's libxnnpack-dev and
# libpthreadpool-dev ship no CMake or pkg-config files; of FlatBuffers and FP16 only headers are used.
find_path(XNNPACK_INCLUDE_DIR xnnpack.h REQUIRED)
find_library(XNNPACK_LIBRARY XNNPACK REQUIRED)
find_path(PTHREADPOOL_INCLUDE_DIR pthreadpool.h REQUIRED)
find_library(PTHREADPOOL_LIBRARY pthreadpool REQUIRED)
find_path(FLATBUFFERS_INCLUDE_DIR flatbuffers/flatbuffers.h REQUIRED)
find_path(FP16_INCLUDE_DIR fp16.h REQUIRED)
mark_as_advanced(XNNPACK_INCLUDE_DIR XNNPACK_LIBRARY PTHREADPOOL_INCLUDE_DIR PTHREADPOOL_LIBRARY
                 FLATBUFFERS_INCLUDE_DIR FP16_INCLUDE_DIR)

add_library(pthreadpool::pthreadpool UNKNOWN IMPORTED)
set_target_properties(pthreadpool::pthreadpool PROPERTIES IMPORTED_LOCATION "${PTHREADPOOL_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${PTHREADPOOL_INCLUDE_DIR}")
# xnnpack.h includes pthreadpool.h.
add_library(XNNPACK::XNNPACK UNKNOWN IMPORTED)
set_target_properties(XNNPACK::XNNPACK PROPERTIES IMPORTED_LOCATION "${XNNPACK_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${XNNPACK_INCLUDE_DIR}"
                      INTERFACE_LINK_LIBRARIES pthreadpool::pthreadpool)
add_library(flatbuffers::headers INTERFACE IMPORTED)
set_target_properties(flatbuffers::headers PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES "${FLATBUFFERS_INCLUDE_DIR}")
add_library(fp16::fp16 INTERFACE IMPORTED)
set_target_properties(fp16::fp16 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${FP16_INCLUDE_DIR}")
