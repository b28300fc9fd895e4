# vqcloexec: linked by the network libraries' cores, and with them by everything built from
# those (the shared libraries, tests, tools, benchmarks, fuzzers). Their calls of socket()
# and accept(), Boost.Asio's among them, go through cloexec_sockets.c, which opens every
# socket close-on-exec.
add_library(vqcloexec STATIC ${CMAKE_CURRENT_LIST_DIR}/cloexec_sockets.c)
target_link_options(vqcloexec INTERFACE "LINKER:--wrap=socket" "LINKER:--wrap=accept")
