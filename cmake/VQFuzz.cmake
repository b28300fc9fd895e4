# libFuzzer targets. A fuzzer source is <folder>/fuzz/fuzz_<name>.cpp defining
# LLVMFuzzerTestOneInput. With -DVQ_FUZZ=ON (a clang build, made by scripts/fuzz.sh) each
# becomes an executable; in the ordinary build, when clang is present, each becomes a
# slow-labelled test that builds and runs it for a bounded time.
option(VQ_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
find_program(VQ_CLANGXX clang++)

function(vq_add_fuzzers dir)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    if(VQ_FUZZ)
      add_executable(${name} ${src})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${name} PRIVATE ${F_LIBS})
    elseif(VQ_BUILD_TESTS AND VQ_CLANGXX)
      add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz.sh ${name} 60)
      set_tests_properties(${name} PROPERTIES LABELS "slow;fuzz" TIMEOUT 1800)
    endif()
    # A seed longer than its target's -max_len is cut when libFuzzer loads it. Seeds are
    # made without clang, so every build checks that they fit.
    set(max_len "")
    if(EXISTS ${dir}/${name}.options)
      file(STRINGS ${dir}/${name}.options max_len REGEX "^[ \t]*-max_len=")
    endif()
    if(VQ_BUILD_TESTS AND NOT VQ_FUZZ AND max_len AND EXISTS ${dir}/${name}.seeds)
      add_test(NAME ${name}_seeds COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz-seeds.sh ${name})
      set_tests_properties(${name}_seeds PROPERTIES LABELS unit TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# In a fuzzing build every library is instrumented for coverage too, so that the fuzzers
# are guided by the code they exercise and not only by their own entry function.
if(VQ_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
