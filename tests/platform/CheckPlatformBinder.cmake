# Run with cmake -P: the library of a platform build must load the platform's libbinder (the one
# built from its sources), which defines what the stand-in has not (IPCThreadState, ProcessState).
# -DLIBRARY=<libqel_client.so> -DBINDER=<the platform's libbinder.so> -DNM=<nm>
# -DLDD=<ldd, or the emulator and the target's loader with --list; space separated>
separate_arguments(ldd UNIX_COMMAND "${LDD}")
execute_process(COMMAND ${ldd} ${LIBRARY} OUTPUT_VARIABLE deps RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${LDD} ${LIBRARY} failed")
endif()
if(NOT deps MATCHES "libbinder\\.so => ([^ \n]+)")
    message(FATAL_ERROR "${LIBRARY} does not load a libbinder.so:\n${deps}")
endif()
file(REAL_PATH ${CMAKE_MATCH_1} loaded)
file(REAL_PATH ${BINDER} expected)
if(NOT loaded STREQUAL expected)
    message(FATAL_ERROR "${LIBRARY} loads ${loaded}, not the platform's ${expected}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${loaded} OUTPUT_VARIABLE symbols)
foreach(symbol _ZN7android14IPCThreadState4selfEv _ZN7android12ProcessState4selfEv)
    if(NOT symbols MATCHES "${symbol}")
        message(FATAL_ERROR "${loaded} does not define ${symbol}")
    endif()
endforeach()
message(STATUS "${LIBRARY} loads the platform's libbinder ${loaded}")
