# `cmake --install` puts the three shared libraries where a Debian library package puts
# them: the objects in lib/<multiarch>/, each library's public C headers in a folder of its
# own under include/ (include/VQNet/VQNet.h), and a pkg-config file per library in
# lib/<multiarch>/pkgconfig/, so that `pkg-config --cflags --libs VQNet` gives the compile
# and link line. Tests, benchmarks, the static cores and the player are not installed.
#
# Only shared objects are installed: the system libraries they link already stand in their
# dynamic section, so the pkg-config files name none of them; Requires.private names the
# other libraries of this project that an object needs at run time, for `--static` users.
#
# Each object carries a versioned name as Debian's libraries do: the file
# libVQNet.so.<major>.<minor>.<patch>, the name programs record (its SONAME)
# libVQNet.so.<major>, and the development link libVQNet.so that `-lVQNet` finds. An object
# that needs its siblings (libVQNet.so needs libVQP2P.so and libVQPlay.so) carries the run
# path $ORIGIN, its own folder: the dynamic loader finds them there, and so does the linker
# while it links a program against it (GNU ld reads the run path of the objects it links
# to find their needs), whatever the prefix; `-lVQNet` alone then links.

# Debian's own builds pass the multiarch folder; a plain `cmake --install --prefix` of this
# tree gets the same layout.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# vq_install_library(<target> DESCRIPTION text HEADERS files... [REQUIRES_PRIVATE names...])
function(vq_install_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESCRIPTION" "HEADERS;REQUIRES_PRIVATE")
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(ARG_REQUIRES_PRIVATE)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target})

  # The prefix is the one given to `cmake --install`, known at install time only.
  set(VQ_PC_PREFIX "@VQ_PC_PREFIX@")
  set(VQ_PC_NAME ${target})
  set(VQ_PC_DESCRIPTION "${ARG_DESCRIPTION}")
  list(JOIN ARG_REQUIRES_PRIVATE " " VQ_PC_REQUIRES_PRIVATE)
  set(template ${PROJECT_BINARY_DIR}/pkgconfig/${target}.pc.in)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vq_library.pc.in ${template} @ONLY)
  install(CODE "
    file(READ \"${template}\" vq_pc)
    string(REPLACE \"@VQ_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" vq_pc \"\${vq_pc}\")
    set(vq_pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${target}.pc\")
    message(STATUS \"Installing: \${vq_pc_file}\")
    file(WRITE \"\${vq_pc_file}\" \"\${vq_pc}\")
  ")
endfunction()

file(GLOB VQ_PLAY_HEADERS ${PROJECT_SOURCE_DIR}/play/engine/include/*.h)
vq_install_library(VQPlay
  DESCRIPTION "Play library of surveillance-recorder recordings: local files, network streams, rendering, sound, talk"
  HEADERS ${VQ_PLAY_HEADERS} ${PROJECT_SOURCE_DIR}/play/recordfile/include/vq_frame.h)

# A build that links the network libraries of another build folder has none to install.
if(NOT VQ_NET_LIBS_FROM)
  file(GLOB VQ_P2P_HEADERS ${PROJECT_SOURCE_DIR}/VQP2PLibrary/include/*.h)
  vq_install_library(VQP2P
    DESCRIPTION "Peer-to-peer library: sessions to devices behind NATs, port mapping over punched or relayed paths"
    HEADERS ${VQ_P2P_HEADERS})
  file(GLOB VQ_NET_HEADERS ${PROJECT_SOURCE_DIR}/VQNet/include/*.h)
  vq_install_library(VQNet
    DESCRIPTION "Device network library of surveillance recorders: login, preview, playback, search, download, talk"
    HEADERS ${VQ_NET_HEADERS}
    REQUIRES_PRIVATE VQPlay VQP2P)
endif()
