# Read by CTest whenever it runs, from the file that tests/CMakeLists.txt
# generates for each configuration: adds one test for each case that the
# module lists, but those that match left_out, each run with the environment
# that names what it tests, after the fixtures that it needs.
execute_process(COMMAND ${python} ${module} --list RESULT_VARIABLE listed
    OUTPUT_VARIABLE cases ERROR_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT listed EQUAL 0)
    # A test that fails with the module's own reason.
    add_test(test_fibonacci.py ${python} ${module} --list)
    return()
endif()
string(REPLACE "\n" ";" cases "${cases}")
if(left_out)
    list(FILTER cases EXCLUDE REGEX "${left_out}")
endif()
foreach(case IN LISTS cases)
    add_test(${case} ${python} ${module} ${case})
    set(needs ${fixtures})
    if(case MATCHES "^LessonCodeTest[.]")
        list(APPEND needs lesson-code)
    endif()
    set_tests_properties(${case} PROPERTIES ENVIRONMENT "${environment}"
        FIXTURES_REQUIRED "${needs}" ${case_properties})
endforeach()
