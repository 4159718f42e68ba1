cmake_minimum_required(VERSION 3.25)
# Installs the build into a scratch prefix, then builds the examples
# (peek.c, decode.c, encode_raw.c) against it twice, as clients would: with
# CMake's find_package(oxel) and with pkg-config, and runs them: peek and
# decode on a sample file, decode again on what encode_raw wrote. With
# WITH_STATIC, peek.c is also linked against liboxel.a; the installed oxel
# tool (WITH_TOOL) must run from the prefix as it is, and the installed
# gdk-pixbuf loader (WITH_PIXBUF) make a thumbnail through gdk-pixbuf.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f include/oxel/oxel.h lib/liboxel.so lib/liboxel.so.1 lib/pkgconfig/oxel.pc lib/cmake/oxel/oxelConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE}/tests/install -B ${WORK}/client -DCMAKE_PREFIX_PATH=${prefix}
    -DEXAMPLE_SOURCE=${SOURCE}/examples/peek.c -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK}/client)
run(${WORK}/client/peek_cmake ${SAMPLE})
if(NOT last_output MATCHES "decoded 1 frame")
  message(FATAL_ERROR "the CMake client did not decode the sample:\n${last_output}")
endif()
run(${WORK}/client/decode_cmake ${SAMPLE} ${WORK}/sample_cmake.png)
run(${WORK}/client/encode_raw_cmake ${WORK}/raw_cmake.avif 64 48)
run(${WORK}/client/decode_cmake ${WORK}/raw_cmake.avif ${WORK}/raw_cmake.png)
if(NOT last_output MATCHES "64x48, 10-bit YUV420, full range, 1 frame\\(s\\), alpha")
  message(FATAL_ERROR "the CMake clients did not round-trip a picture:\n${last_output}")
endif()

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs oxel)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
# The example itself uses the C maths library.
run(${CC} -std=c11 ${SOURCE}/examples/peek.c ${flags} -lm -o ${WORK}/peek_pkgconfig)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK}/peek_pkgconfig ${SAMPLE})
if(NOT last_output MATCHES "decoded 1 frame")
  message(FATAL_ERROR "the pkg-config client did not decode the sample:\n${last_output}")
endif()
# decode.c writes PNG through libpng, which pkg-config knows too.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs oxel libpng)
string(STRIP "${last_output}" png_flags)
separate_arguments(png_flags UNIX_COMMAND "${png_flags}")
run(${CC} -std=c11 ${SOURCE}/examples/decode.c ${png_flags} -o ${WORK}/decode_pkgconfig)
run(${CC} -std=c11 ${SOURCE}/examples/encode_raw.c ${flags} -lm -o ${WORK}/encode_raw_pkgconfig)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK}/encode_raw_pkgconfig ${WORK}/raw_pkgconfig.avif)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK}/decode_pkgconfig ${WORK}/raw_pkgconfig.avif
    ${WORK}/raw_pkgconfig.png)
if(NOT last_output MATCHES "320x240, 10-bit YUV420")
  message(FATAL_ERROR "the pkg-config clients did not round-trip a picture:\n${last_output}")
endif()
# The PNG signature, then the header chunk: 320 x 240, 16 bits, RGBA.
file(READ ${WORK}/raw_pkgconfig.png png_head LIMIT 26 HEX)
if(NOT png_head STREQUAL "89504e470d0a1a0a0000000d4948445200000140000000f01006")
  message(FATAL_ERROR "decode.c wrote no 16-bit RGBA PNG: ${png_head}")
endif()
if(WITH_STATIC)
  # The archive with what pkg-config lists for static linking, and no
  # liboxel.so at run time.
  if(NOT EXISTS ${prefix}/lib/liboxel.a)
    message(FATAL_ERROR "not installed: lib/liboxel.a")
  endif()
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --static --libs-only-other
      --libs-only-l oxel)
  string(STRIP "${last_output}" static_flags)
  separate_arguments(static_flags UNIX_COMMAND "${static_flags}")
  list(REMOVE_ITEM static_flags -loxel)
  run(${CC} -std=c11 ${SOURCE}/examples/peek.c -I${prefix}/include ${prefix}/lib/liboxel.a ${static_flags} -lm
      -o ${WORK}/peek_static)
  run(${WORK}/peek_static ${SAMPLE})
  if(NOT last_output MATCHES "decoded 1 frame")
    message(FATAL_ERROR "the statically linked client did not decode the sample:\n${last_output}")
  endif()
endif()
if(WITH_TOOL)
  if(NOT EXISTS ${prefix}/bin/oxel)
    message(FATAL_ERROR "not installed: bin/oxel")
  endif()
  # Found through its RPATH, without LD_LIBRARY_PATH.
  run(${prefix}/bin/oxel info ${SAMPLE})
  if(NOT last_output MATCHES "Size: +722x1024")
    message(FATAL_ERROR "the installed tool did not describe the sample:\n${last_output}")
  endif()
endif()
if(WITH_PIXBUF)
  # The loader below the prefix, its own loaders.cache beside its folder,
  # and the thumbnailer entry; gdk-pixbuf-thumbnailer loads the sample
  # through that cache alone (the module finding liboxel by its RPATH).
  file(GLOB cache ${prefix}/lib/gdk-pixbuf-2.0/*/loaders.cache)
  file(GLOB module ${prefix}/lib/gdk-pixbuf-2.0/*/loaders/libpixbufloader-oxel.so)
  if(NOT cache OR NOT module OR NOT EXISTS ${prefix}/share/thumbnailers/oxel.thumbnailer)
    message(FATAL_ERROR "not installed: the gdk-pixbuf loader, its loaders.cache or share/thumbnailers/oxel.thumbnailer")
  endif()
  file(READ ${cache} entries)
  if(NOT entries MATCHES "\"${module}\"")
    message(FATAL_ERROR "${cache} does not name ${module}:\n${entries}")
  endif()
  if(THUMBNAILER)
    run(${CMAKE_COMMAND} -E env GDK_PIXBUF_MODULE_FILE=${cache} ${THUMBNAILER} -s 64 ${SAMPLE} ${WORK}/thumbnail.png)
    if(NOT EXISTS ${WORK}/thumbnail.png)
      message(FATAL_ERROR "the installed loader made no thumbnail of ${SAMPLE}")
    endif()
  endif()
endif()
message(STATUS "installed package works through find_package and pkg-config")
