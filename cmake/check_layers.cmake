# Fails when a source includes a header of a layer above its own.
#
#   cmake -DSRC=<dir holding common/, net/, ...> -P check_layers.cmake
#
# The layers: common <- net <- mail; common <- mime; common <- cgi;
# all of those <- app <- pages <- program. A folder may include its own
# headers and those of the folders it builds on, nothing else of src/.
if(NOT SRC)
  message(FATAL_ERROR "check_layers: pass -DSRC=<source directory>")
endif()

set(allowed_common common)
set(allowed_net common net)
set(allowed_mail common net mail)
set(allowed_mime common mime)
set(allowed_cgi common cgi)
set(allowed_app common net mail mime cgi app)
set(allowed_pages common net mail mime cgi app pages)
set(allowed_program common net mail mime cgi app pages program)
set(layers common net mail mime cgi app pages program)

set(violations "")
foreach(layer ${layers})
  file(GLOB files ${SRC}/${layer}/*.h ${SRC}/${layer}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z]+)/.*" "\\1" target "${line}")
      list(FIND layers ${target} known)
      list(FIND allowed_${layer} ${target} ok)
      if(known GREATER -1 AND ok EQUAL -1)
        file(RELATIVE_PATH rel ${SRC} ${file})
        string(APPEND violations "  ${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A layer includes a header of a layer above it:\n${violations}")
endif()
