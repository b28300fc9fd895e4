# Grouped ("unity") compilation of the network libraries and of the test programs (through
# vq_add_gtest). Their sources share the heavy Boost.Asio, Beast, OpenSSL and gtest headers
# and templates; compiled a few files of one folder at a time, those are parsed and
# instantiated once per group instead of once per file. The tests and continuous
# integration turn it on (scripts/run-tests.sh); everyday builds keep one unit per file, so
# that a change recompiles only its own file.
option(VQ_UNITY "Compile the network libraries' and the test programs' sources in groups of one folder" OFF)
set(VQ_UNITY_GROUP_SIZE 12 CACHE STRING "Sources per compiled group")

# vq_unity_groups(<target> [SIZE <n>] [PREFIX <group name prefix>] [SKIP <regular expression
#                 over the path relative to the target's folder>...])
# Puts the target's C++ sources, folder by folder in name order, into groups of at most
# SIZE (VQ_UNITY_GROUP_SIZE if not given). A file whose file-local names clash with a neighbour's is listed under
# SKIP and compiled alone; so is any file of a folder the target's tree gains later and that
# meets a clash, until it is listed. Groups never span folders, so a new file moves only its
# own folder's groups.
# The group is a property of the source file, shared by every target of the folder that
# compiles it. Targets that share sources (test programs with a common main, a slow variant
# of a program) therefore name their groups with a PREFIX of their own, and a file already
# grouped for an earlier target keeps that group in the later ones, where it meets at most
# files of that same earlier group: so a file never meets a neighbour it was not built with
# in the first target.
function(vq_unity_groups target)
  if(NOT VQ_UNITY)
    return()
  endif()
  cmake_parse_arguments(U "" "SIZE;PREFIX" "SKIP" ${ARGN})
  set(size ${VQ_UNITY_GROUP_SIZE})
  if(U_SIZE)
    set(size ${U_SIZE})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(dirs)
  foreach(s IN LISTS sources)
    if(NOT s MATCHES "\\.(cpp|cc)$")
      continue()
    endif()
    get_filename_component(s "${s}" ABSOLUTE BASE_DIR "${folder}")
    file(RELATIVE_PATH rel "${folder}" "${s}")
    set(alone OFF)
    foreach(pattern IN LISTS U_SKIP)
      if(rel MATCHES "^${pattern}$")
        set(alone ON)
      endif()
    endforeach()
    if(U_PREFIX)
      get_source_file_property(taken "${s}" UNITY_GROUP)
      if(taken)
        set(alone ON)
      endif()
    endif()
    if(alone)
      continue()
    endif()
    get_filename_component(d "${s}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${d}" key)
    list(APPEND files_${key} "${s}")
    list(APPEND dirs "${d}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d IN LISTS dirs)
    string(MAKE_C_IDENTIFIER "${d}" key)
    file(RELATIVE_PATH rel "${folder}" "${d}")
    string(MAKE_C_IDENTIFIER "${U_PREFIX}g_${rel}" name)
    list(SORT files_${key})
    set(i 0)
    foreach(s IN LISTS files_${key})
      math(EXPR group "${i} / ${size}")
      set_source_files_properties("${s}" PROPERTIES UNITY_GROUP "${name}_${group}")
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
