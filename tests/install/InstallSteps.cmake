# The steps of the install tests' scripts (cmake -P), included by each.

# run(<what> <command...> [DIR dir] [ENV var=value...]): runs the command in DIR (WORK_DIR by
# default), stops the script with its output when it fails, and leaves its standard output in
# last_output.
function(run what)
    cmake_parse_arguments(R "" "DIR" "ENV" ${ARGN})
    set(command ${R_UNPARSED_ARGUMENTS})
    if(R_ENV)
        set(command ${CMAKE_COMMAND} -E env ${R_ENV} ${command})
    endif()
    if(NOT R_DIR)
        set(R_DIR ${WORK_DIR})
    endif()
    execute_process(COMMAND ${command} WORKING_DIRECTORY ${R_DIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

# expect(<what> <text> <pattern>): stops the script unless the text matches the pattern.
function(expect what text pattern)
    if(NOT text MATCHES "${pattern}")
        message(FATAL_ERROR "${what}: \"${pattern}\" not in:\n${text}")
    endif()
endfunction()
