cmake_minimum_required(VERSION 3.25)
# Checks that the library keeps its layers (STYLE.md, "Layout, and why").
# The table below is the rule; the build (one object library per subsystem,
# each seeing only the include roots of what it links) is the mechanism, and
# each mode checks the mechanism against the rule:
#
#   MODE=includes  every subsystem can include the headers of what it may
#                  use, and including one header of any other subsystem
#                  fails to preprocess with its own include directories;
#   MODE=symbols   no object of a subsystem refers to a function or variable
#                  defined by a subsystem it may not use;
#   MODE=sources   no include climbs out of its folder with "..", and only
#                  codec includes libaom and dav1d and only color
#                  includes libyuv, whose headers sit on the compiler's
#                  default path where include directories cannot hide them.
#
# LAYERS names a file (written at generate time) that sets includes_<name>
# and objects_<name> for every subsystem; SUBSYSTEMS lists them as built.

set(layers core image stream io parse codec color gainmap decode encode)
set(may_use_core "")
set(may_use_image core)
set(may_use_stream core)
set(may_use_io core stream)
set(may_use_parse core stream io image)
set(may_use_codec core image)
set(may_use_color core image)
set(may_use_gainmap core image color)
set(may_use_decode core stream io parse image codec color)
set(may_use_encode core stream io parse image codec)

set(failures "")
macro(report)
  string(APPEND failures "  ${ARGN}\n")
endmacro()

foreach(subsystem IN LISTS SUBSYSTEMS)
  if(NOT subsystem IN_LIST layers)
    report("subsystem ${subsystem} has no place in the layers of tests/check_layers.cmake")
  endif()
endforeach()
foreach(subsystem IN LISTS layers)
  if(NOT subsystem IN_LIST SUBSYSTEMS)
    report("subsystem ${subsystem} of the layers is not built")
  endif()
endforeach()

if(MODE STREQUAL "includes")
  include(${LAYERS})
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  # Every header of a subsystem, and the first one as its representative.
  foreach(subsystem IN LISTS layers)
    file(GLOB headers RELATIVE ${SOURCE}/src ${SOURCE}/src/${subsystem}/*.h)
    list(SORT headers)
    set(headers_${subsystem} ${headers})
    list(GET headers 0 first_${subsystem})
  endforeach()

  # Runs the preprocessor on a file including `headers` with the include
  # directories of `subsystem` (only the project's own ones: the default
  # paths of the compiler stay as they are).
  function(preprocess subsystem name result_var output_var)
    set(flags "")
    foreach(dir IN LISTS includes_${subsystem})
      string(FIND "${dir}" "${BUILD}/include-roots/" at)
      if(at EQUAL 0 OR dir STREQUAL "${SOURCE}/include")
        list(APPEND flags -I${dir})
      endif()
    endforeach()
    set(text "")
    foreach(header IN LISTS ARGN)
      string(APPEND text "#include \"${header}\"\n")
    endforeach()
    file(WRITE ${WORK}/${name}.cc "${text}")
    execute_process(COMMAND ${CXX} -std=c++17 -E ${flags} ${WORK}/${name}.cc -o ${WORK}/${name}.i
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${result_var} ${rc} PARENT_SCOPE)
    set(${output_var} "${out}${err}" PARENT_SCOPE)
  endfunction()

  foreach(subsystem IN LISTS layers)
    set(visible ${headers_${subsystem}})
    foreach(lower IN LISTS may_use_${subsystem})
      list(APPEND visible ${headers_${lower}})
    endforeach()
    preprocess(${subsystem} ${subsystem}_allowed rc out ${visible})
    if(NOT rc EQUAL 0)
      report("${subsystem} cannot include the headers it may use:\n${out}")
    endif()
    foreach(other IN LISTS layers)
      if(other STREQUAL subsystem OR other IN_LIST may_use_${subsystem})
        continue()
      endif()
      preprocess(${subsystem} ${subsystem}_includes_${other} rc out ${first_${other}})
      if(rc EQUAL 0)
        report("${subsystem} can include ${first_${other}}, against the layers")
      elseif(NOT out MATCHES "${first_${other}}'?:? (No such file or directory|file not found)")
        report("${subsystem} including ${first_${other}} failed for another reason:\n${out}")
      endif()
    endforeach()
  endforeach()

elseif(MODE STREQUAL "symbols")
  include(${LAYERS})
  # nm -A prints "object:value type name", or "object:   U name" for a
  # reference; strong definitions (T, D, B, R, ...) name the owner.
  foreach(subsystem IN LISTS layers)
    execute_process(COMMAND ${NM} -A -g ${objects_${subsystem}}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} failed on the objects of ${subsystem}: ${err}")
    endif()
    string(REPLACE "\n" ";" lines "${out}")
    set(references_${subsystem} "")
    foreach(line IN LISTS lines)
      if(line MATCHES ": +U ([^ ]+)$")
        list(APPEND references_${subsystem} ${CMAKE_MATCH_1})
      elseif(line MATCHES ":[0-9a-f]+ [TDBRSGC] ([^ ]+)$")
        set("owner_${CMAKE_MATCH_1}" ${subsystem})
      endif()
    endforeach()
  endforeach()
  foreach(subsystem IN LISTS layers)
    list(REMOVE_DUPLICATES references_${subsystem})
    foreach(symbol IN LISTS references_${subsystem})
      set(owner "${owner_${symbol}}")
      if(owner AND NOT owner STREQUAL subsystem AND NOT owner IN_LIST may_use_${subsystem})
        report("${subsystem} refers to ${symbol}, defined by ${owner}")
      endif()
    endforeach()
  endforeach()

elseif(MODE STREQUAL "sources")
  file(GLOB_RECURSE sources RELATIVE ${SOURCE}/src ${SOURCE}/src/*.h ${SOURCE}/src/*.cc)
  foreach(source IN LISTS sources)
    string(REGEX MATCH "^[^/]+" folder "${source}")
    file(STRINGS ${SOURCE}/src/${source} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(line MATCHES "\"([^\"]*)\"" AND (CMAKE_MATCH_1 MATCHES "\\.\\." OR CMAKE_MATCH_1 MATCHES "^/"))
        report("src/${source}: ${line} reaches outside the include roots")
      endif()
      if(line MATCHES "[<\"]aom/" AND NOT folder STREQUAL "codec")
        report("src/${source}: ${line} (libaom belongs to codec)")
      endif()
      if(line MATCHES "[<\"]dav1d/" AND NOT folder STREQUAL "codec")
        report("src/${source}: ${line} (dav1d belongs to codec)")
      endif()
      if(line MATCHES "[<\"/]libyuv[./]" AND NOT folder STREQUAL "color")
        report("src/${source}: ${line} (libyuv belongs to color)")
      endif()
    endforeach()
  endforeach()

else()
  message(FATAL_ERROR "MODE must be includes, symbols or sources")
endif()

if(failures)
  message(FATAL_ERROR "The layers are broken:\n${failures}")
endif()
