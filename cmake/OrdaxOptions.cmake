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
