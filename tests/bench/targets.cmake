# The benchmark (kvbench.exe, run by scripts/bench) and the baselines it measures Kelvora.aip
# against, linked as Kelvora.aip is: Baseline.aip with nothing but its entry point, and
# ResourceBaseline.aip with the same three resources that a host reads from Kelvora.aip.
add_library(baseline_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/baseline_plugin.cpp)
set_target_properties(baseline_plugin PROPERTIES PREFIX "" SUFFIX ".aip" OUTPUT_NAME Baseline)
target_link_options(baseline_plugin PRIVATE ${KELVORA_LIBRARY_LINK_OPTIONS})

add_library(resource_baseline_plugin SHARED
  ${CMAKE_CURRENT_LIST_DIR}/baseline_plugin.cpp
  ${PROJECT_SOURCE_DIR}/resources/pipl.rc
  ${PROJECT_SOURCE_DIR}/resources/manifest.rc
  ${CMAKE_BINARY_DIR}/version.rc)
set_target_properties(resource_baseline_plugin PROPERTIES PREFIX "" SUFFIX ".aip" OUTPUT_NAME ResourceBaseline)
target_link_options(resource_baseline_plugin PRIVATE ${KELVORA_LIBRARY_LINK_OPTIONS})

# Stripped copies of the libraries, so that the sizes compare alike whatever the build type.
set(_kvbench_stripped ${CMAKE_BINARY_DIR}/bin/stripped)
set(_kvbench_libraries Kelvora baseline_plugin resource_baseline_plugin)
set(_kvbench_outputs)
set(_kvbench_commands)
foreach(_library IN LISTS _kvbench_libraries)
  get_target_property(_name ${_library} OUTPUT_NAME)
  list(APPEND _kvbench_outputs ${_kvbench_stripped}/${_name}.aip)
  list(APPEND _kvbench_commands
    COMMAND ${CMAKE_STRIP} --strip-all -o ${_kvbench_stripped}/${_name}.aip $<TARGET_FILE:${_library}>)
endforeach()
add_custom_command(
  OUTPUT ${_kvbench_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kvbench_stripped}
  ${_kvbench_commands}
  DEPENDS ${_kvbench_libraries}
  COMMENT "Stripping copies of Kelvora.aip and its baselines"
  VERBATIM)
add_custom_target(kvbench_stripped DEPENDS ${_kvbench_outputs})

add_executable(kvbench ${CMAKE_CURRENT_LIST_DIR}/kvbench.cpp)
target_link_libraries(kvbench PRIVATE testhost)
add_dependencies(kvbench ${_kvbench_libraries} kvprobe kvbench_stripped)
