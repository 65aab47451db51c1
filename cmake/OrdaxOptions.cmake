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
# Names at file scope (anonymous namespaces, statics) must therefore differ between the files of
# one folder. ORDAX_UNITY_BUILD=OFF compiles file by file, which also shows a file that leans on
# an include of its batch neighbour.
option(ORDAX_UNITY_BUILD "Compile each target's sources in unity batches" ON)
set(ORDAX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
if(ORDAX_UNITY_BUILD)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ORDAX_UNITY_BATCH_SIZE})
endif()

# ordax_compile_alone(<sources...>): sources (relative to the calling folder) that repeat a
# file-scope name of another file of their target, so they stay out of the unity batches. Only the
# later file of each pair needs to: the earlier one keeps the name to itself in its batch.
function(ordax_compile_alone)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
