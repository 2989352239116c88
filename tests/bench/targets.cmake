# The benchmark (kvbench.exe, run by scripts/bench) and the baseline library it measures
# Kelvora.aip against.
add_library(baseline_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/baseline_plugin.cpp)
set_target_properties(baseline_plugin PROPERTIES PREFIX "" SUFFIX ".aip" OUTPUT_NAME Baseline)
target_link_options(baseline_plugin PRIVATE
  -Wl,--exclude-all-symbols -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)

# Stripped copies of both libraries, so that the sizes compare alike whatever the build type.
set(_kvbench_stripped ${CMAKE_BINARY_DIR}/bin/stripped)
add_custom_command(
  OUTPUT ${_kvbench_stripped}/Kelvora.aip ${_kvbench_stripped}/Baseline.aip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kvbench_stripped}
  COMMAND ${CMAKE_STRIP} --strip-all -o ${_kvbench_stripped}/Kelvora.aip $<TARGET_FILE:Kelvora>
  COMMAND ${CMAKE_STRIP} --strip-all -o ${_kvbench_stripped}/Baseline.aip $<TARGET_FILE:baseline_plugin>
  DEPENDS Kelvora baseline_plugin
  COMMENT "Stripping copies of Kelvora.aip and Baseline.aip"
  VERBATIM)
add_custom_target(kvbench_stripped DEPENDS ${_kvbench_stripped}/Kelvora.aip ${_kvbench_stripped}/Baseline.aip)

add_executable(kvbench ${CMAKE_CURRENT_LIST_DIR}/kvbench.cpp)
target_link_libraries(kvbench PRIVATE testhost)
add_dependencies(kvbench Kelvora kvprobe baseline_plugin kvbench_stripped)
