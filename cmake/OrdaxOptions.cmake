# Compiler settings shared by every Ordax target, applied through one interface
# library so that third-party targets keep their own flags.
add_library(OrdaxCompileOptions INTERFACE)
add_library(Ordax::CompileOptions ALIAS OrdaxCompileOptions)
target_compile_options(OrdaxCompileOptions INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O2 and above reads the insert behind `"text" + std::string`
    # as an overlapping copy of 2^63 bytes (a known fault of that compiler,
    # mended in 13); the warning says nothing about our code there.
    target_compile_options(OrdaxCompileOptions INTERFACE -Wno-restrict)
endif()
if(ORDAX_WARNINGS_AS_ERRORS)
    target_compile_options(OrdaxCompileOptions INTERFACE -Werror)
endif()

# address: AddressSanitizer with UndefinedBehaviorSanitizer (ON means the same);
# thread: ThreadSanitizer. Applied globally so that every object, test code
# included, is instrumented alike.
if(ORDAX_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(ORDAX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Globs a folder's sources; CONFIGURE_DEPENDS makes a new file show up without re-running cmake by hand.
function(ordax_sources out)
    set(result)
    foreach(dir IN LISTS ARGN)
        file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
        list(APPEND result ${found})
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# Unity batches: each target compiles its sources a few at a time as one file. Nearly all of a
# file's compile time went into instantiating and generating the same templates (nlohmann/json,
# GoogleTest, Qt) that every other file of its target instantiates again; a batch does that once.
# ORDAX_UNITY_BUILD=OFF compiles file by file, which also shows a file that leans on an include of
# its batch neighbour.
option(ORDAX_UNITY_BUILD "Compile each target's sources in unity batches" ON)
set(ORDAX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
if(ORDAX_UNITY_BUILD)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ORDAX_UNITY_BATCH_SIZE})
endif()

# ordax_compile_alone(<sources...>): sources (relative to the calling folder) that keep out of the
# unity batches, such as a file whose file-scope name hides one that a header of a later file in
# its batch uses.
function(ordax_compile_alone)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# ordax_unity_batches(<target>): deals the target's sources into batches so that no two files of a
# batch declare the same name at file scope. Test files each bring their own small helpers (at(),
# kT0, nan) in anonymous namespaces, which clash once two of them share a batch. A name here is
# the unqualified identifier before the first "(", "=", "{", ";" or "[" of a line that starts at
# the first column (a declaration at namespace scope in this code's layout); a file goes into the
# first batch that has room and none of its names.
function(ordax_unity_batches target)
    if(NOT ORDAX_UNITY_BUILD)
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    set(batches 0)
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.cpp$")
            continue()
        endif()
        get_source_file_property(alone ${source} DIRECTORY ${folder} SKIP_UNITY_BUILD_INCLUSION)
        if(alone)
            continue()
        endif()
        file(STRINGS ${source} lines REGEX "^[A-Za-z_].*[A-Za-z0-9_][ \t]*[(={;[]")
        set(names)
        foreach(line IN LISTS lines)
            if(line MATCHES "^(namespace|using namespace|static_assert|extern \"C\"|return|else|case|default)[^A-Za-z0-9_]")
                continue()
            endif()
            if(line MATCHES "^using [A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)[ \t]*;")
                # A using-declaration brings the name into the file's scope.
                list(APPEND names ${CMAKE_MATCH_1})
            elseif(line MATCHES "([A-Za-z_:][A-Za-z0-9_:]*)[ \t]*[(={;[]")
                set(name ${CMAKE_MATCH_1})
                # A qualified name defines a member declared elsewhere; macros (TEST, MATCHER_P)
                # and main() are no file's own names either.
                if(NOT name MATCHES "::" AND NOT name MATCHES "^[A-Z0-9_]+$"
                        AND NOT name STREQUAL "main")
                    list(APPEND names ${name})
                endif()
            endif()
        endforeach()
        set(chosen "")
        set(index 0)
        while(index LESS batches)
            list(LENGTH batch_${index}_files count)
            if(count LESS ORDAX_UNITY_BATCH_SIZE)
                set(clash FALSE)
                foreach(name IN LISTS names)
                    if(name IN_LIST batch_${index}_names)
                        set(clash TRUE)
                        break()
                    endif()
                endforeach()
                if(NOT clash)
                    set(chosen ${index})
                    break()
                endif()
            endif()
            math(EXPR index "${index} + 1")
        endwhile()
        if(chosen STREQUAL "")
            set(chosen ${batches})
            math(EXPR batches "${batches} + 1")
        endif()
        list(APPEND batch_${chosen}_files ${source})
        list(APPEND batch_${chosen}_names ${names})
        set_source_files_properties(${source} DIRECTORY ${folder} PROPERTIES UNITY_GROUP ${target}_${chosen})
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()
