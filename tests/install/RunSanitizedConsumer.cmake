# cmake -P script run by the install_sanitized_consumer test: an application built against the
# installed (unsanitized) package the way application developers test theirs, once with
# -fsanitize=undefined and once with -fsanitize=address, must link and run clean.
#   1. cmake --install into a scratch prefix; every virtual table the package's libraries export
#      comes with its type information (what a program's RTTI and its vptr check refer to);
#   2. tests/install/consumer built with each sanitizer (UBSan's reports fatal), run on its own
#      and hosting the example module from a device root.
include(${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB libraries ${prefix}/lib/libqel_client*.so)
foreach(library ${libraries})
    run("nm ${library}" ${NM} -D --defined-only ${library})
    string(REGEX MATCHALL " _ZTV[^\n]+" tables "${last_output}")
    foreach(table ${tables})
        string(REPLACE " _ZTV" "_ZTI" info "${table}")
        if(NOT last_output MATCHES " ${info}\n")
            message(FATAL_ERROR "${library} exports the virtual table${table} without ${info}")
        endif()
    endforeach()
endforeach()

set(root ${WORK_DIR}/root)
run("qelhost --install" ${prefix}/bin/qelhost --root ${root} --install ${prefix}/lib/libwave_tone.so
    check_1 tone libwave_tone.so)

foreach(sanitizer undefined address)
    set(build ${WORK_DIR}/build-${sanitizer})
    set(flags "-fsanitize=${sanitizer} -fno-sanitize-recover=all")
    run("configure with ${sanitizer}" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build}
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
        -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
    run("build with ${sanitizer}" ${CMAKE_COMMAND} --build ${build} --target qel_consumer)
    foreach(module "" "tone;libwave_tone.so")
        execute_process(COMMAND ${CMAKE_COMMAND} -E env QEL_DEVICE_ROOT=${root}
                                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
                                ${build}/qel_consumer ${module}
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer: ok" OR err MATCHES "runtime error")
            message(FATAL_ERROR "qel_consumer ${module} with ${sanitizer} (${rc}):\n${out}\n${err}")
        endif()
    endforeach()
endforeach()
