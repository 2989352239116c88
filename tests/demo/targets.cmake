# The demo host (kvhost.exe): loads the built Kelvora.aip, plays one use of "Send to Kelvora" and
# prints what happened. scripts/build runs it; the end-to-end tests run it as a child.
add_executable(kvhost ${CMAKE_CURRENT_LIST_DIR}/kvhost.cpp)
target_link_libraries(kvhost PRIVATE testhost)
add_dependencies(kvhost Kelvora kvprobe)
add_dependencies(system_tests kvhost)
