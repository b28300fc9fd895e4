# The network libraries taken from another build folder of these same sources instead of
# being compiled here (VQ_NET_LIBS_FROM). The player links them through their C headers
# alone, so the shared objects of an ordinary build serve a sanitizer build of the player
# and the play library as well: the sanitizer runtime lives in the executable.
foreach(lib VQNet VQP2P)
  set(file ${VQ_NET_LIBS_FROM}/lib/lib${lib}.so)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "VQ_NET_LIBS_FROM: ${file} does not exist; build that folder first")
  endif()
  add_library(${lib} SHARED IMPORTED GLOBAL)
  set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION ${file})
endforeach()
set_target_properties(VQNet PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/VQNet/include
  INTERFACE_LINK_LIBRARIES "VQPlay;VQP2P;Threads::Threads")
set_target_properties(VQP2P PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/VQP2PLibrary/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)
