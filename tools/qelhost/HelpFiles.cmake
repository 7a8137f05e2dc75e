# cmake -P script run after qelhost is built: writes the man page and the bash completion that
# qelhost makes from its option table (qelhost --help=man, --help=bash).
#   TOOL      the qelhost just built
#   EMULATOR  what runs it in a cross build ("|" between its words), or empty
#   OUT_DIR   where qelhost.1 and the completion file go
string(REPLACE "|" ";" emulator "${EMULATOR}")
foreach(format man bash)
    execute_process(COMMAND ${emulator} ${TOOL} --help=${format}
                    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${TOOL} --help=${format} failed (${rc})")
    endif()
    if(format STREQUAL man)
        set(file ${OUT_DIR}/qelhost.1)
    else()
        set(file ${OUT_DIR}/qelhost)
    endif()
    file(WRITE ${file}.new "${text}")
    file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
    file(REMOVE ${file}.new)
endforeach()
