# cmake -DPROGRAM=<exe> -DOPTION=<--man-page|--bash-completion> -DOUTPUT=<file>
#       [-DTAIL=<file to append>] [-DGZIP=ON] -P GenerateDoc.cmake
# Writes what the program prints for OPTION, with TAIL after it, gzip-compressed when asked.
execute_process(COMMAND ${PROGRAM} ${OPTION} OUTPUT_VARIABLE text RESULT_VARIABLE status
                ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${OPTION} failed (${status}): ${error}")
endif()
if(TAIL)
  file(READ ${TAIL} tail)
  string(APPEND text "${tail}")
endif()
if(GZIP)
  file(WRITE ${OUTPUT}.plain "${text}")
  execute_process(COMMAND gzip -9nc ${OUTPUT}.plain OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
  file(REMOVE ${OUTPUT}.plain)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${OUTPUT}")
  endif()
else()
  file(WRITE ${OUTPUT} "${text}")
endif()
