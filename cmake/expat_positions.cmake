# expat 2.7 added 64-bit variants of its position calls and deprecated the
# old ones, whose width depends on how expat was built. `target` gets
# LATCHKEY_EXPAT_64=1 where the installed expat has them, else 0.
include(CheckSymbolExists)
include(CMakePushCheckState)
function(latchkey_expat_positions target)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES EXPAT::EXPAT)
  set(CMAKE_REQUIRED_QUIET ON)
  check_symbol_exists(XML_GetCurrentByteIndex64 expat.h LATCHKEY_HAVE_EXPAT_64)
  cmake_pop_check_state()
  if(LATCHKEY_HAVE_EXPAT_64)
    target_compile_definitions(${target} PRIVATE LATCHKEY_EXPAT_64=1)
  else()
    target_compile_definitions(${target} PRIVATE LATCHKEY_EXPAT_64=0)
  endif()
endfunction()
