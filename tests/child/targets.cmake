# A child program that runs the plug-in's folder lookup and launch in a process of its own, so
# that tests can first point the user's shell folders elsewhere.
add_executable(kvchild ${CMAKE_CURRENT_LIST_DIR}/kvchild.cpp)
target_link_libraries(kvchild PRIVATE kelvora_core testhost)
add_dependencies(system_tests kvchild)
