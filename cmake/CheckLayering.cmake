# Fails when a product source includes a folder at or above its own layer, or
# anything of the tests and tools, or when a source outside platform/ reaches the
# operating system's own interfaces (its headers, or the files under /proc).
# Run by CTest: cmake -DROOT=<repository> -P CheckLayering.cmake
cmake_policy(VERSION 3.25)
#
# The order, from the bottom; the fan-control helper and its client share a rank
# and so can use neither each other nor anything above them.
set(ranks
    platform 0 shared 1 store 2 policy 3 telemetry_bridge 4 fan_control_protocol 5
    fan_control_client 6 fan_control_helper 6 control_loop 7 learning 8 profiling 9 app 10)

# The system interfaces that platform/ wraps: what the stand-ins include, so that
# the rest of the tree reaches the system through them and nowhere else.
set(system_headers
    unistd.h fcntl.h poll.h spawn.h dlfcn.h signal.h pthread.h syslog.h grp.h pwd.h)
set(system_header_prefixes sys/ linux/ netinet/ arpa/)

function(rank_of folder out)
    list(FIND ranks ${folder} index)
    if(index EQUAL -1)
        set(${out} "" PARENT_SCOPE)
    else()
        math(EXPR index "${index} + 1")
        list(GET ranks ${index} rank)
        set(${out} ${rank} PARENT_SCOPE)
    endif()
endfunction()

file(GLOB_RECURSE files RELATIVE ${ROOT}
    ${ROOT}/src/*.hpp ${ROOT}/src/*.cpp ${ROOT}/platform/*.hpp ${ROOT}/platform/*.cpp)
set(violations)
foreach(file IN LISTS files)
    if(file MATCHES "^platform/")
        set(folder platform)
    else()
        string(REGEX REPLACE "^src/([^/]+)/.*" "\\1" folder ${file})
    endif()
    rank_of(${folder} own)
    if(own STREQUAL "")
        list(APPEND violations "${file}: folder '${folder}' has no place in the layer order")
        continue()
    endif()
    if(NOT folder STREQUAL "platform")
        file(STRINGS ${ROOT}/${file} system_lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
        foreach(line IN LISTS system_lines)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" header "${line}")
            set(refused FALSE)
            if(header IN_LIST system_headers)
                set(refused TRUE)
            endif()
            foreach(prefix IN LISTS system_header_prefixes)
                string(FIND "${header}" "${prefix}" at)
                if(at EQUAL 0)
                    set(refused TRUE)
                endif()
            endforeach()
            if(refused)
                list(APPEND violations
                    "${file}: includes the system interface <${header}>, which only platform/ may use")
            endif()
        endforeach()
        file(STRINGS ${ROOT}/${file} proc_lines REGEX "\"/proc(/|\")")
        if(proc_lines)
            list(APPEND violations "${file}: reads /proc, which only platform/ may do")
        endif()
    endif()
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
        if(NOT included MATCHES "/")
            continue()  # a file of the same folder
        endif()
        string(REGEX REPLACE "^([^/]+)/.*" "\\1" target ${included})
        if(target STREQUAL folder)
            continue()
        endif()
        rank_of(${target} theirs)
        if(theirs STREQUAL "")
            list(APPEND violations "${file}: includes \"${included}\", which is not product code")
        elseif(NOT theirs LESS own)
            list(APPEND violations "${file}: includes \"${included}\" from a layer not below '${folder}'")
        endif()
    endforeach()
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Includes against the layer order:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "Layer order holds in ${count} files")
