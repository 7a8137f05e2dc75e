# cmake -P script run by the install_package_consumer test: everything here uses the installed
# package only (the build tree is only what gets installed).
#   1. cmake --install into a scratch prefix;
#   2. an outside application (consumer/) built with find_package(qel_client), installed with a
#      plain install(TARGETS) and run from its install directory, hosting the example module from
#      a device root: linked with qel_client::devroot, and preloading libqel_devroot.so;
#   3. the installed examples (minimal, tone) built from outside with qel_client::wave_module:
#      no host library linked, only the entry points exported, and hosted by the installed qelhost;
#   4. with the platform's libbinder, the application (consumer/binder_app.cpp) run by the
#      installed qelbinder on the installed binder driver: in one process, and across two.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake)

file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(standins libbinder.so libqelproxy.so)
set(installed bin/qelhost lib/libqel_client.so lib/libqel_devroot.so lib/libwave_tone.so
    lib/libwave_minimal.so lib/cmake/qel_client/qel_clientConfig.cmake share/man/man1/qelhost.1
    share/bash-completion/completions/qelhost)
if(PLATFORM_BINDER)
    # The binder driver's interposer serves Linux only, as the stand-ins do.
    list(APPEND standins libqel_binderdriver_preload.so)
    list(APPEND installed bin/qelbinder bin/qelbinderd libexec/qel_client/qel_servicemanager
         libexec/qel_client/qel_binderping)
endif()
foreach(standin ${standins})
    if(EXISTS ${prefix}/lib/${standin} OR NOT EXISTS ${prefix}/lib/qel_client/${standin})
        message(FATAL_ERROR "${standin} belongs in lib/qel_client/, not lib/")
    endif()
endforeach()
foreach(file ${installed})
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "${file} not installed")
    endif()
endforeach()
if(INSTALL_ONLY)
    return()
endif()

# The man page and the completion name every option of every command's --help.
file(READ ${prefix}/share/man/man1/qelhost.1 man_page)
file(READ ${prefix}/share/bash-completion/completions/qelhost completion)
string(REPLACE "\\-" "-" man_page "${man_page}")
foreach(command "" list validate)
    run("qelhost ${command} --help" ${prefix}/bin/qelhost ${command} --help)
    string(REGEX MATCHALL "\n  (-[a-z], )?--[a-z-]+" options "${last_output}")
    foreach(option ${options})
        string(REGEX REPLACE ".*(--[a-z-]+)" "\\1" option "${option}")
        expect("the man page" "${man_page}" "${option}")
        expect("the completion" "${completion}" " ${option}[ \"]")
    endforeach()
endforeach()

set(flags "")
set(asan_env "")
if(SANITIZE)
    # A sanitized library needs its runtime in the program too.
    set(flags "-fsanitize=${SANITIZE}")
    # A preloaded library comes before the sanitizer's runtime in the list of libraries.
    set(asan_env "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:verify_asan_link_order=0")
endif()

# Every installed header compiles on its own: one generated program per header, which includes
# only that header and links the package's targets (a module, for the wave module's headers).
set(headers_dir ${WORK_DIR}/headers)
file(MAKE_DIRECTORY ${headers_dir})
set(headers_project "cmake_minimum_required(VERSION 3.25)\nproject(qel_headers LANGUAGES CXX)\n")
string(APPEND headers_project "set(CMAKE_CXX_STANDARD 17)\nfind_package(qel_client REQUIRED)\n"
       # The IPC library is there only with the binder stand-in (not against the platform's).
       "set(libs qel_client::qel_client qel_client::qel_client_service)\n"
       "if(TARGET qel_client::qel_ipc)\n    list(APPEND libs qel_client::qel_ipc)\nendif()\n")
foreach(kind qel_client qel_wave_module)
    file(GLOB_RECURSE headers RELATIVE ${prefix}/include/${kind} ${prefix}/include/${kind}/*.h)
    if(NOT headers)
        message(FATAL_ERROR "no headers installed in include/${kind}")
    endif()
    foreach(header ${headers})
        string(MAKE_C_IDENTIFIER "${kind}_${header}" name)
        if(kind STREQUAL "qel_client")
            file(WRITE ${headers_dir}/${name}.cpp "#include <${header}>\nint main() { return 0; }\n")
            string(APPEND headers_project "add_executable(${name} ${name}.cpp)\n"
                   "target_link_libraries(${name} PRIVATE \${libs})\n")
        else()
            file(WRITE ${headers_dir}/${name}.cpp "#include <${header}>\n")
            string(APPEND headers_project "add_library(${name} MODULE ${name}.cpp)\n"
                   "target_link_libraries(${name} PRIVATE qel_client::wave_module)\n")
        endif()
        string(APPEND headers_project
               "target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)\n")
    endforeach()
endforeach()
file(WRITE ${headers_dir}/CMakeLists.txt "${headers_project}")
run("configure the header programs" ${CMAKE_COMMAND} -S ${headers_dir} -B ${headers_dir}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${flags}
    -DCMAKE_EXE_LINKER_FLAGS=${flags})
run("build the header programs" ${CMAKE_COMMAND} --build ${headers_dir}/build --parallel 4)
file(REMOVE_RECURSE ${headers_dir})

# A device root with the example module, laid out by the installed qelhost.
set(root ${WORK_DIR}/root)
run("qelhost --install" ${prefix}/bin/qelhost --root ${root} --install ${prefix}/lib/libwave_tone.so
    check_1 tone libwave_tone.so)

run("configure" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_FLAGS=${flags}
    -DCMAKE_EXE_LINKER_FLAGS=${flags})
run("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("install the application" ${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${WORK_DIR}/app)
file(REMOVE_RECURSE ${WORK_DIR}/build)

set(app ${WORK_DIR}/app/bin)
run("run" ./qel_consumer DIR ${app})
expect("run" "${last_output}" "consumer: ok")
run("run on the device root" ./qel_consumer tone libwave_tone.so DIR ${app}
    ENV QEL_DEVICE_ROOT=${root})
expect("run on the device root" "${last_output}" "consumer: ok")
run("run preloaded" ./qel_consumer_preload tone libwave_tone.so DIR ${app}
    ENV QEL_DEVICE_ROOT=${root} LD_PRELOAD=${prefix}/lib/libqel_devroot.so ${asan_env})
expect("run preloaded" "${last_output}" "consumer: ok")

if(PLATFORM_BINDER)
    # On a broker of its own (not the user's default one), with the device root for the module.
    file(MAKE_DIRECTORY ${WORK_DIR}/driver)
    set(driver_env QEL_BINDERDRIVER_SOCKET=${WORK_DIR}/driver/broker QEL_DEVICE_ROOT=${root})
    set(qelbinder ${CMAKE_COMMAND} -E env ${driver_env} ${prefix}/bin/qelbinder)
    # Ends the service managers, and with them the broker, whatever the outcome.
    macro(stop_driver)
        execute_process(COMMAND ${qelbinder} --stop RESULT_VARIABLE stop_rc ERROR_VARIABLE stop_err)
        if(NOT stop_rc EQUAL 0)
            message(FATAL_ERROR "qelbinder --stop failed (${stop_rc}):\n${stop_err}")
        endif()
    endmacro()
    macro(driver_check what rc out err)
        if(NOT "${rc}" MATCHES "^0(;0)*$" OR NOT "${out}" MATCHES "binder-app: ok")
            stop_driver()
            file(GLOB logs ${WORK_DIR}/driver/*.log)
            set(log_text "")
            foreach(log ${logs})
                file(READ ${log} text)
                string(APPEND log_text "${log}:\n${text}\n")
            endforeach()
            message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}\n${log_text}")
        endif()
    endmacro()

    # One process, linked with qel_client::binderdriver: only the variables qelbinder --env
    # gives (it starts the service managers), no preload.
    execute_process(COMMAND ${qelbinder} --env RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    driver_check("qelbinder --env" "${rc}" "${out}binder-app: ok" "${err}")
    string(REGEX MATCHALL "export [A-Z_]+=[^\n]+" exports "${out}")
    list(TRANSFORM exports REPLACE "^export " "")
    list(LENGTH exports count)
    if(NOT count EQUAL 2)
        stop_driver()
        message(FATAL_ERROR "qelbinder --env: not two variables:\n${out}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env QEL_DEVICE_ROOT=${root} ${exports}
                            ./qel_binder_app local
                    WORKING_DIRECTORY ${app} TIMEOUT 60
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    driver_check("qel_binder_app local" "${rc}" "${out}" "${err}")

    # Two processes: a server of the client (preloaded by qelbinder) whose standard output is
    # the standard input of its caller (linked): the caller's commands reach the module in the
    # server, whose answer comes back through the pipe.
    execute_process(COMMAND ${qelbinder} ./qel_binder_app_preload serve
                    COMMAND ${qelbinder} ./qel_binder_app call
                    WORKING_DIRECTORY ${app} TIMEOUT 120
                    RESULTS_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    driver_check("qel_binder_app serve | qel_binder_app call" "${rc}" "${out}" "${err}")
    # The same two service managers served both runs, and --stop ends them.
    file(GLOB pid_files ${WORK_DIR}/driver/broker.servicemanager-*.pid)
    list(LENGTH pid_files count)
    if(NOT count EQUAL 2)
        stop_driver()
        message(FATAL_ERROR "not two service managers: ${pid_files}")
    endif()
    set(pids "")
    foreach(file ${pid_files})
        file(STRINGS ${file} pid)
        list(APPEND pids ${pid})
    endforeach()
    stop_driver()
    foreach(pid ${pids})
        foreach(i RANGE 100)
            execute_process(COMMAND kill -0 ${pid} RESULT_VARIABLE alive ERROR_QUIET)
            if(NOT alive EQUAL 0)
                break()
            endif()
            execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.05)
        endforeach()
        if(alive EQUAL 0)
            message(FATAL_ERROR "service manager ${pid} outlived qelbinder --stop")
        endif()
    endforeach()
endif()

# The example application from its installed copy: the library's DEBUG lines (one a command) are
# filtered by liblog's minimum priority, and shown with -v.
set(example_app ${WORK_DIR}/example-app)
run("configure the example application" ${CMAKE_COMMAND}
    -S ${prefix}/share/qel_client/examples/app -B ${example_app} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
run("build the example application" ${CMAKE_COMMAND} --build ${example_app})
foreach(verbose "" -v)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env QEL_DEVICE_ROOT=${root} ${asan_env}
                            ${example_app}/bin/qel_example_app ${verbose} tone libwave_tone.so status
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "qel_example_app ${verbose} failed (${rc}):\n${out}\n${err}")
    endif()
    expect("qel_example_app ${verbose}" "${out}" "answer\\(0\\): frames=0 rms=0.000")
    if(verbose STREQUAL "" AND err MATCHES "ORV D")
        message(FATAL_ERROR "qel_example_app: DEBUG lines despite the minimum priority:\n${err}")
    endif()
    if(verbose STREQUAL "-v" AND NOT err MATCHES "ORV D")
        message(FATAL_ERROR "qel_example_app -v: no DEBUG lines:\n${err}")
    endif()
endforeach()

# Modules from outside: built from the installed examples with qel_client::wave_module.
set(answer_minimal "answer\\(0\\): sine 440 Hz, frames=0")
set(answer_tone "answer\\(0\\): frames=0 rms=0.000 transport=stopped xruns=0")
foreach(example minimal tone)
    set(build ${WORK_DIR}/module-${example})
    run("configure ${example}" ${CMAKE_COMMAND} -S ${prefix}/share/qel_client/examples/${example}
        -B ${build} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
    run("build ${example}" ${CMAKE_COMMAND} --build ${build})
    set(module ${build}/lib/libwave_${example}.so)
    run("readelf ${example}" readelf -d --wide ${module})
    if(last_output MATCHES "NEEDED[^\n]*(qel_client|binder|qelproxy|libutils|liblog|libjack)")
        message(FATAL_ERROR "libwave_${example}.so links a host library:\n${last_output}")
    endif()
    run("nm ${example}" nm -D --defined-only ${module})
    string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" exported "${last_output}")
    string(REGEX MATCHALL "[^\n]+" exported "${exported}")
    foreach(symbol ${exported})
        if(NOT symbol MATCHES "^(qel_.*|get_qel_interface_version|get_jack_client_interface_version)$")
            message(FATAL_ERROR "libwave_${example}.so exports ${symbol}")
        endif()
    endforeach()
    run("host ${example}" ${prefix}/bin/qelhost --root ${WORK_DIR}/root-${example}
        --install ${module} ${example}_1 ${example} libwave_${example}.so status)
    expect("host ${example}" "${last_output}"
           "module: /data/data/${example}/lib/libwave_${example}.so \\(API level 3")
    expect("host ${example}" "${last_output}" "${answer_${example}}")
endforeach()
