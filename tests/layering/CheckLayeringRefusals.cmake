# The include check on copies of the tree: the copy as it is passes, and each copy with one
# include where it does not belong fails, naming the file and the line. Before, the check knew ten
# system headers by name and let every other one through (<dirent.h>, <time.h>, <csignal>).
# Run by CTest: cmake -DROOT=<repository> -DWORK=<scratch folder> -P CheckLayeringRefusals.cmake
cmake_policy(VERSION 3.25)

set(scratch ${WORK}/layering-scratch)
set(failures)

# Copies what the check reads, puts `include` on the second line of the first source of `folder`
# (nothing when the include is empty) and runs the check on the copy.
function(check_copy folder include expected_refusal)
    file(REMOVE_RECURSE ${scratch})
    file(MAKE_DIRECTORY ${scratch})
    file(COPY ${ROOT}/src ${ROOT}/platform ${ROOT}/cmake DESTINATION ${scratch})
    set(where "")
    if(include)
        file(GLOB sources RELATIVE ${scratch} ${scratch}/src/${folder}/*.cpp)
        list(SORT sources)
        list(GET sources 0 where)
        file(READ ${scratch}/${where} text)
        string(FIND "${text}" "\n" first_line_end)
        math(EXPR rest_start "${first_line_end} + 1")
        string(SUBSTRING "${text}" 0 ${rest_start} head)
        string(SUBSTRING "${text}" ${rest_start} -1 tail)
        file(WRITE ${scratch}/${where} "${head}${include}\n${tail}")
    endif()
    execute_process(
        COMMAND ${CMAKE_COMMAND} -DROOT=${scratch} -P ${scratch}/cmake/CheckLayering.cmake
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT include)
        if(NOT status EQUAL 0)
            list(APPEND failures "the untouched copy was refused:\n${output}")
        endif()
    elseif(status EQUAL 0)
        list(APPEND failures "${include} in ${where} passed")
    else()
        string(FIND "${output}" "${where}:2: includes ${expected_refusal}" at)
        if(at EQUAL -1)
            list(APPEND failures
                "${include} in ${where} was refused without its file and line:\n${output}")
        endif()
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

check_copy("" "" "")
check_copy(profiling "#include <dirent.h>" "<dirent.h>")
check_copy(app "#include <csignal>" "<csignal>")
check_copy(policy "#include <time.h>" "<time.h>")
# Libraries only where CMake links them: Qt in the application, SQLite from the store up.
check_copy(profiling "#include <QString>" "<QString>")
check_copy(shared "#include <sqlite3.h>" "<sqlite3.h>")
# A quoted name that is no file of the folder is the system's header all the same.
check_copy(learning "#include \"dirent.h\"" "\"dirent.h\"")
file(REMOVE_RECURSE ${scratch})

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "The include check let through or misreported:\n  ${text}")
endif()
message(STATUS "The include check refuses each misplaced include with its file and line")
