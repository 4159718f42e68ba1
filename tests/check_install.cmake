cmake_minimum_required(VERSION 3.25)
# Installs the build into a scratch prefix, then builds examples/peek.c
# against it twice, as clients would: with CMake's find_package(oxel) and
# with pkg-config, and runs both on a sample file.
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

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs oxel)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
# The example itself uses the C maths library.
run(${CC} -std=c11 ${SOURCE}/examples/peek.c ${flags} -lm -o ${WORK}/peek_pkgconfig)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK}/peek_pkgconfig ${SAMPLE})
if(NOT last_output MATCHES "decoded 1 frame")
  message(FATAL_ERROR "the pkg-config client did not decode the sample:\n${last_output}")
endif()
message(STATUS "installed package works through find_package and pkg-config")
