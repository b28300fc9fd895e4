# Every outside library as one imported target, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)

pkg_check_modules(VQ_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(VQ_SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(VQ_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(VQ_INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(VQ_ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(VQ_OPENJPEG REQUIRED IMPORTED_TARGET libopenjp2)
pkg_check_modules(VQ_X11 REQUIRED IMPORTED_TARGET x11)
# Each X view draws over its own connection and hands its pictures to the server in shared
# memory (both part of the X11 client libraries).
pkg_check_modules(VQ_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm)
pkg_check_modules(VQ_EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(VQ_GL REQUIRED IMPORTED_TARGET gl)
pkg_check_modules(VQ_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(VQ_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)

find_library(VQ_YUV_LIBRARY NAMES yuv REQUIRED)
find_path(VQ_YUV_INCLUDE NAMES libyuv.h REQUIRED)
add_library(vq_libyuv INTERFACE)
target_link_libraries(vq_libyuv INTERFACE ${VQ_YUV_LIBRARY})
target_include_directories(vq_libyuv INTERFACE ${VQ_YUV_INCLUDE})

find_package(Boost 1.81 REQUIRED COMPONENTS system date_time)
# Boost.URL ships header-only in Debian 12: one source of the user includes <boost/url/src.hpp>.
find_package(Protobuf REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)

# vq_glob_sources(<var> <dir> [EXCLUDE <folder>...]): the C and C++ sources of a library
# folder, without its tests/, fuzz/ and bench/ subfolders nor those named in EXCLUDE, at
# any depth. The folders are matched in the path inside <dir>, never in the folders above
# it, so that a clone kept under, say, ~/tests/ builds the same.
function(vq_glob_sources var dir)
  cmake_parse_arguments(G "" "" "EXCLUDE" ${ARGN})
  string(JOIN "|" skipped tests fuzz bench ${G_EXCLUDE})
  file(GLOB_RECURSE inside RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.cc)
  list(FILTER inside EXCLUDE REGEX "(^|/)(${skipped})/")
  set(found)
  foreach(path ${inside})
    list(APPEND found ${dir}/${path})
  endforeach()
  if(NOT found)
    set(found ${PROJECT_SOURCE_DIR}/cmake/empty.c)
  endif()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
