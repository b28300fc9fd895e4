/* Starting and stopping the simulated recorder (a Python program) and making its media
   with the ffmpeg command line, for the C program beside this file. */
#ifndef VQNET_C_PROGRAM_PEER_PROCESS_H
#define VQNET_C_PROGRAM_PEER_PROCESS_H

#include <sys/types.h>

typedef struct peer_process {
    pid_t pid;
    int in_fd;    /* the peer's standard input: it serves while this stays open */
    int out_fd;   /* the peer's standard output */
    int port;     /* the TCP port it printed */
} peer_process;

/* Runs `argv` (argv[0] a full path) to its end, at most `seconds`; 0 when it exited 0. */
int run_program(char* const argv[], int seconds);

/* Starts `/usr/bin/python3 -B -m simrec <mode> <config>` with `package_dir` as its
   PYTHONPATH and waits at most 15 s for its "PORT n" line; 0 on success. */
int peer_start(peer_process* peer, const char* package_dir, const char* mode, const char* config);

/* Ends the peer: closes its input, SIGTERM, then SIGKILL after 3 s; waits for it. */
void peer_stop(peer_process* peer);

/* A TCP port on 127.0.0.1 that nothing listens on (bound, then closed); 0 on failure. */
int closed_tcp_port(void);

#endif
