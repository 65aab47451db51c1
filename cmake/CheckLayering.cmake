# Fails when a product source includes a folder that CMake does not link to its own, or anything
# of the tests and tools, or when a source outside platform/ includes anything but the C++
# standard library, the project's own headers and the libraries CMake links to its folder, or
# reads the files under /proc. Each refusal names the file and line.
# Run by CTest: cmake -DROOT=<repository> -P CheckLayering.cmake
#
# The layers, what each uses and links are read from the ordax_layer() and ordax_program_layer()
# lines of src/CMakeLists.txt, the same lines that make the link, so the two cannot drift apart.
# A folder may include what it names after USES and, since those links are public, whatever they
# use in turn; every folder may include platform/, which includes nothing of src/. The same goes
# for the libraries after LINKS, and for ORDAX_LAYER_COMMON_LINKS, which every layer links.
cmake_policy(VERSION 3.25)

# The C++ standard library, as outside platform/ may include it. Left out are the parts that are
# the operating system's own interfaces under a standard name, which platform/ wraps: <csignal>
# and <csetjmp> (platform/stop_signals), and <ctime>, whose declarations come with the POSIX
# clock and calendar functions beside them (<chrono> has the calendar, platform/local_time the
# user's time zone). The C headers' ".h" names are left out too: they are the system's headers.
set(standard_headers
    algorithm any array atomic barrier bit bitset charconv chrono compare complex concepts
    condition_variable coroutine deque exception execution filesystem forward_list fstream
    functional future initializer_list iomanip ios iosfwd iostream istream iterator latch limits
    list locale map memory memory_resource mutex new numbers numeric optional ostream queue random
    ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream
    stack stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
    type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
    version
    cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath cstdarg cstddef cstdint
    cstdio cstdlib cstring cuchar cwchar cwctype)

# The headers each library that CMake links brings, by the name the link uses (a regular
# expression over the name inside <>). A link not named here brings no headers of its own.
set(library_headers_nlohmann_json::nlohmann_json "^nlohmann/")
set(library_headers_fmt::fmt "^fmt/")
set(library_headers_PkgConfig::UUID "^uuid/")
set(library_headers_SQLite::SQLite3 "^sqlite3\\.h$")
set(library_headers_CURL::libcurl "^curl/")
foreach(module Core Gui Widgets OpenGL OpenGLWidgets DBus)
    set(library_headers_Qt6::${module} "^Q[A-Za-z0-9]*$;^Qt${module}/")
endforeach()

set(violations)

# ---------------------------------------------------------------- the layers, from CMake

file(STRINGS ${ROOT}/src/CMakeLists.txt declarations
    REGEX "^[ \t]*ordax_(program_)?layer[ \t]*\\(")
file(STRINGS ${ROOT}/src/CMakeLists.txt common_declaration
    REGEX "^[ \t]*set[ \t]*\\([ \t]*ORDAX_LAYER_COMMON_LINKS[ \t]")
set(common_links)
if(common_declaration MATCHES "ORDAX_LAYER_COMMON_LINKS[ \t]+([^)]*)\\)")
    string(REGEX REPLACE "[ \t]+" ";" common_links "${CMAKE_MATCH_1}")
else()
    list(APPEND violations
        "src/CMakeLists.txt: write the links of every layer on one line: set(ORDAX_LAYER_COMMON_LINKS ...)")
endif()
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
    set(links)
    set(section "")
    foreach(word IN LISTS words)
        if(word MATCHES "^[A-Z]+$")
            set(section ${word})
        elseif(section STREQUAL "USES")
            list(APPEND uses ${word})
        elseif(section STREQUAL "LINKS")
            list(APPEND links ${word})
        endif()
    endforeach()
    # What a layer may reach: its own uses and everything they reach, and the libraries linked to
    # any of them. Each use is declared above it, which also keeps the order free of cycles.
    set(reach_${layer})
    set(links_${layer} ${common_links} ${links})
    foreach(used IN LISTS uses)
        if(NOT used IN_LIST layers)
            list(APPEND violations
                "src/CMakeLists.txt: '${layer}' uses '${used}', which is not declared above it")
            continue()
        endif()
        list(APPEND reach_${layer} ${used} ${reach_${used}})
        list(APPEND links_${layer} ${links_${used}})
    endforeach()
    list(REMOVE_DUPLICATES reach_${layer})
    list(REMOVE_DUPLICATES links_${layer})
    # The headers those libraries bring.
    set(library_patterns_${layer})
    foreach(link IN LISTS links_${layer})
        list(APPEND library_patterns_${layer} ${library_headers_${link}})
    endforeach()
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

# The number of the first line of a file that reads exactly `text`. Only refusals ask, so the
# whole file is read only then.
function(line_of file text out)
    file(STRINGS ${ROOT}/${file} all_lines)
    set(number 0)
    foreach(candidate IN LISTS all_lines)
        math(EXPR number "${number} + 1")
        if(candidate STREQUAL text)
            set(${out} ${number} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} "?" PARENT_SCOPE)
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
            if(header IN_LIST standard_headers)
                continue()
            endif()
            set(linked FALSE)
            foreach(pattern IN LISTS library_patterns_${folder})
                if(header MATCHES "${pattern}")
                    set(linked TRUE)
                    break()
                endif()
            endforeach()
            if(NOT linked)
                line_of(${file} "${line}" at)
                list(APPEND violations
                    "${file}:${at}: includes <${header}>, which outside platform/ is neither the C++ standard library nor a library CMake links to '${folder}'")
            endif()
        endforeach()
        file(STRINGS ${ROOT}/${file} proc_lines REGEX "\"/proc(/|\")")
        foreach(line IN LISTS proc_lines)
            line_of(${file} "${line}" at)
            list(APPEND violations "${file}:${at}: reads /proc, which only platform/ may do")
        endforeach()
    endif()

    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
        if(NOT included MATCHES "/")
            # A file of the same folder; anything else of that name is the system's.
            get_filename_component(here ${ROOT}/${file} DIRECTORY)
            if(NOT EXISTS ${here}/${included})
                line_of(${file} "${line}" at)
                list(APPEND violations
                    "${file}:${at}: includes \"${included}\", which is no file of its folder")
            endif()
            continue()
        endif()
        if(included MATCHES "^platform/")
            set(target platform)
        else()
            layer_of(${included} target)
        endif()
        if(target STREQUAL folder)
            continue()
        endif()
        set(problem "")
        if(target STREQUAL "")
            set(problem "which is not product code")
        elseif(folder STREQUAL "platform")
            set(problem "but platform/ sits below every layer")
        elseif(NOT target STREQUAL "platform" AND NOT target IN_LIST reach_${folder})
            set(problem "but CMake does not link '${target}' to '${folder}'")
        endif()
        if(problem)
            line_of(${file} "${line}" at)
            list(APPEND violations "${file}:${at}: includes \"${included}\", ${problem}")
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
