/* Runs child programs with posix_spawn and bounds how long the caller waits for them. One path
   runs a command to its end with its output discarded; the other starts a long-lived Python peer
   over two pipes, reads its port from the first output line, and later shuts it down. Both poll
   for the child's exit through the same helper against a monotonic deadline. A failed start leaves
   no child or descriptor behind, so stopping is needed only after a successful start. */
#define _POSIX_C_SOURCE 200809L
#include "peer_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long peer_now_ms(void)
{
    /* The monotonic clock keeps deadlines right when the system time is changed. For example, 12 s
       and 345678901 ns give 12345. */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits for `pid` at most `ms`; 1 with its status when it ended. */
static int peer_wait(pid_t pid, int ms, int* status)
{
    const long long end = peer_now_ms() + ms;
    for (;;) {
        /* WNOHANG makes this a poll, so the deadline below is tested between 20 ms sleeps; with ms
           0 the child is still checked once. */
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0 && errno != EINTR)
            return 1;
        if (peer_now_ms() >= end)
            return 0;
        const struct timespec step = {0, 20 * 1000000L};
        nanosleep(&step, NULL);
    }
}

int run_program(char* const argv[], int seconds)
{
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid, argv[0], &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (!peer_wait(pid, seconds * 1000, &status)) {
        kill(pid, SIGKILL);
        /* SIGKILL cannot be caught, so this blocking wait ends, and it reaps the child so that no
           zombie stays. */
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int peer_start(peer_process* peer, const char* package_dir, const char* mode, const char* config)
{
    memset(peer, 0, sizeof *peer);
    /* With -1 in these fields peer_stop skips them, so it does nothing after an early failure. */
    peer->pid = -1;
    peer->out_fd = -1;
    peer->in_fd = -1;
    /* The recorder serves while its standard input stays open: it gets a pipe that this
       side closes to end it. */
    int in[2], out[2];
    if (pipe(in) != 0)
        return -1;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    /* The child's environment: ours, with the package folder as its module path. */
    size_t count = 0;
    while (environ[count])
        ++count;
    /* Room for the inherited entries plus two added ones and the closing NULL. */
    char** env = calloc(count + 3, sizeof *env);
    char* path_var = malloc(strlen(package_dir) + 16);
    if (!env || !path_var) {
        free(env);
        free(path_var);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    size_t n = 0;
    /* An inherited PYTHONPATH is dropped so that the child sees one value only. The kept entries
       still point into environ, so only the array and path_var are freed later. */
    for (size_t i = 0; i < count; ++i)
        if (strncmp(environ[i], "PYTHONPATH=", 11) != 0)
            env[n++] = environ[i];
    sprintf(path_var, "PYTHONPATH=%s", package_dir);
    env[n++] = path_var;
    env[n++] = "PYTHONDONTWRITEBYTECODE=1";
    env[n] = NULL;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    /* If the child kept this write end, it would never see end of input when the parent closes its
       own. */
    posix_spawn_file_actions_addclose(&fa, in[1]);
    char* argv[] = {"/usr/bin/python3", "-B", "-m", "simrec", (char*)mode, (char*)config, NULL};
    const int rc = posix_spawn(&peer->pid, argv[0], &fa, NULL, argv, env);
    posix_spawn_file_actions_destroy(&fa);
    free(env);
    free(path_var);
    close(in[0]);
    /* With the parent's copy of the write end closed, a child that dies early gives end of file
       below instead of using up the 15 s. */
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        peer->pid = -1;
        return -1;
    }
    peer->in_fd = in[1];
    peer->out_fd = out[0];

    /* The first line is "PORT <tcp>[ UDP <udp>]". */
    char line[256];
    size_t used = 0;
    const long long end = peer_now_ms() + 15000;
    while (used + 1 < sizeof line) {
        const long long left = end - peer_now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {peer->out_fd, POLLIN, 0};
        const int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        /* Reading one byte at a time leaves whatever follows the newline in the pipe. */
        const ssize_t got = read(peer->out_fd, line + used, 1);
        if (got <= 0)
            break;
        if (line[used] == '\n') {
            line[used] = '\0';
            /* atoi stops at the space, so "PORT 8000 UDP 9000" gives 8000. Any other first line
               leaves port at 0, which counts as a failed start. */
            if (strncmp(line, "PORT ", 5) == 0)
                peer->port = atoi(line + 5);
            break;
        }
        ++used;
    }
    if (peer->port <= 0) {
        peer_stop(peer);
        return -1;
    }
    return 0;
}

void peer_stop(peer_process* peer)
{
    if (peer->in_fd >= 0) {
        close(peer->in_fd);
        peer->in_fd = -1;
    }
    /* The guard matters because kill with 0 or -1 would signal a whole group of processes. */
    if (peer->pid > 0) {
        int status;
        kill(peer->pid, SIGTERM);
        if (!peer_wait(peer->pid, 3000, &status)) {
            kill(peer->pid, SIGKILL);
            waitpid(peer->pid, &status, 0);
        }
        peer->pid = -1;
    }
    /* The read end closes only after the child has ended, so its last writes do not meet a broken
       pipe. */
    if (peer->out_fd >= 0) {
        close(peer->out_fd);
        peer->out_fd = -1;
    }
}

int closed_tcp_port(void)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a;
    /* The zeroed port asks the kernel to pick a free one, which getsockname then reads back. */
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}
