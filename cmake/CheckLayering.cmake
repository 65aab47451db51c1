# Fails when a product source includes a folder that CMake does not link to its own, or anything
# of the tests and tools, or when a source outside platform/ reaches the operating system's own
# interfaces (its headers, or the files under /proc).
# Run by CTest: cmake -DROOT=<repository> -P CheckLayering.cmake
#
# The layers and what each uses are read from the ordax_layer() and ordax_program_layer() lines
# of src/CMakeLists.txt, the same lines that make the link, so the two cannot drift apart. A
# folder may include what it names after USES and, since those links are public, whatever they
# use in turn; every folder may include platform/, which includes nothing of src/.
cmake_policy(VERSION 3.25)

# The system interfaces that platform/ wraps: what the stand-ins include, so that the rest of the
# tree reaches the system through them and nowhere else.
set(system_headers
    unistd.h fcntl.h poll.h spawn.h dlfcn.h signal.h pthread.h syslog.h grp.h pwd.h)
set(system_header_prefixes sys/ linux/ netinet/ arpa/)

set(violations)

# ---------------------------------------------------------------- the layers, from CMake

file(STRINGS ${ROOT}/src/CMakeLists.txt declarations
    REGEX "^[ \t]*ordax_(program_)?layer[ \t]*\\(")
set(layers)
foreach(declaration IN LISTS declarations)
    if(NOT declaration MATCHES "\\(([^)]*)\\)")
        list(APPEND violations
            "src/CMakeLists.txt: write each layer on one line: ${declaration}")
        continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" words "${CMAKE_MATCH_1}")
    list(POP_FRONT words layer)
    set(uses)
    set(in_uses FALSE)
    foreach(word IN LISTS words)
        if(word STREQUAL "USES")
            set(in_uses TRUE)
        elseif(word MATCHES "^[A-Z]+$")
            set(in_uses FALSE)
        elseif(in_uses)
            list(APPEND uses ${word})
        endif()
    endforeach()
    # What a layer may reach: its own uses and everything they reach. Each use is declared
    # above it, which also keeps the order free of cycles.
    set(reach_${layer})
    foreach(used IN LISTS uses)
        if(NOT used IN_LIST layers)
            list(APPEND violations
                "src/CMakeLists.txt: '${layer}' uses '${used}', which is not declared above it")
            continue()
        endif()
        list(APPEND reach_${layer} ${used} ${reach_${used}})
    endforeach()
    list(REMOVE_DUPLICATES reach_${layer})
    list(APPEND layers ${layer})
endforeach()

# The declared folder that holds a path below src/ (the longest that fits: app/dashboard before
# app), or nothing.
function(layer_of path out)
    set(best "")
    foreach(layer IN LISTS layers)
        string(LENGTH "${layer}" length)
        string(LENGTH "${best}" best_length)
        string(FIND "${path}" "${layer}/" at)
        if(at EQUAL 0 AND length GREATER best_length)
            set(best ${layer})
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

# ---------------------------------------------------------------- the sources

file(GLOB_RECURSE files RELATIVE ${ROOT}
    ${ROOT}/src/*.hpp ${ROOT}/src/*.cpp ${ROOT}/platform/*.hpp ${ROOT}/platform/*.cpp)
foreach(file IN LISTS files)
    if(file MATCHES "^platform/")
        set(folder platform)
    else()
        string(REGEX REPLACE "^src/" "" below_src ${file})
        layer_of(${below_src} folder)
        if(folder STREQUAL "")
            list(APPEND violations
                "${file}: its folder is not a layer of src/CMakeLists.txt")
            continue()
        endif()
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
        if(included MATCHES "^platform/")
            set(target platform)
        else()
            layer_of(${included} target)
        endif()
        if(target STREQUAL folder)
            continue()
        endif()
        if(target STREQUAL "")
            list(APPEND violations "${file}: includes \"${included}\", which is not product code")
        elseif(folder STREQUAL "platform")
            list(APPEND violations
                "${file}: includes \"${included}\", but platform/ sits below every layer")
        elseif(NOT target STREQUAL "platform" AND NOT target IN_LIST reach_${folder})
            list(APPEND violations
                "${file}: includes \"${included}\", but CMake does not link '${target}' to '${folder}'")
        endif()
    endforeach()
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Against the layer order:\n  ${text}")
endif()
list(LENGTH files count)
list(LENGTH layers layer_count)
message(STATUS "Layer order of ${layer_count} layers holds in ${count} files")
