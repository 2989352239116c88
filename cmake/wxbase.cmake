# wxWidgets' base library, built for MinGW-w64 by scripts/setup into a per-user cache.
if(NOT KELVORA_WX_PREFIX)
  file(GLOB _wx_candidates "$ENV{HOME}/.cache/kelvora/wx-3.2.*-mingw64")
  list(SORT _wx_candidates COMPARE NATURAL)
  list(POP_BACK _wx_candidates KELVORA_WX_PREFIX)
endif()
if(NOT KELVORA_WX_PREFIX OR NOT EXISTS "${KELVORA_WX_PREFIX}/bin/wx-config")
  message(FATAL_ERROR "wxWidgets base for MinGW not found; run scripts/setup")
endif()

execute_process(COMMAND sh "${KELVORA_WX_PREFIX}/bin/wx-config" --prefix=${KELVORA_WX_PREFIX} --cxxflags base
  OUTPUT_VARIABLE _wx_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND sh "${KELVORA_WX_PREFIX}/bin/wx-config" --prefix=${KELVORA_WX_PREFIX} --libs base
  OUTPUT_VARIABLE _wx_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(_wx_cxxflags UNIX_COMMAND "${_wx_cxxflags}")
separate_arguments(_wx_libs UNIX_COMMAND "${_wx_libs}")

add_library(wxbase INTERFACE)
foreach(_flag IN LISTS _wx_cxxflags)
  if(_flag MATCHES "^-I(.*)")
    target_include_directories(wxbase SYSTEM INTERFACE "${CMAKE_MATCH_1}")
  elseif(_flag MATCHES "^-D(.*)")
    target_compile_definitions(wxbase INTERFACE "${CMAKE_MATCH_1}")
  endif()
endforeach()
target_link_libraries(wxbase INTERFACE ${_wx_libs})
message(STATUS "wxWidgets base: ${KELVORA_WX_PREFIX}")
