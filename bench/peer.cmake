# oxel_bench_peer: the library against libheif (with dav1d and libaom) on
# the same files. libheif is looked for here only and linked into this
# binary only; without it the benchmark is not built.
pkg_check_modules(HEIF QUIET IMPORTED_TARGET libheif)
if(HEIF_FOUND)
  add_executable(oxel_bench_peer bench_peer_main.cc bench_peer_decoders.cc bench_peer_files.cc)
  # The shared library, as any client sees it: the public API only.
  target_link_libraries(oxel_bench_peer PRIVATE oxel PkgConfig::HEIF benchmark::benchmark)
  target_compile_options(oxel_bench_peer PRIVATE ${OXEL_WARNINGS})
  # The pictures it encodes once and reuses, kept in the build tree.
  target_compile_definitions(oxel_bench_peer PRIVATE OXEL_CORPUS_DIR="${OXEL_CORPUS_DIR}"
    OXEL_BENCH_PEER_DIR="${CMAKE_CURRENT_BINARY_DIR}/peer-files")
else()
  message(STATUS "libheif not found: oxel_bench_peer is not built")
endif()
