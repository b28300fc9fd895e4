/* A C program that drives the peer-to-peer library through its C interface alone, as the
   tunnel adapter does: it sets the library up from a configuration text, creates a session
   for one device id, connects, maps one local port and prints one JSON line with the
   results, the status record, the times taken from before the creation and the peak
   resident memory so far. The mapping then stays up until
   standard input ends, a SIGTERM or SIGINT comes, or --hold-s passes; then the session is
   destroyed and the library torn down. The line "uninit" on standard input tears the
   library down at once instead, with the session and its transfers still running. With
   --no-tear-down the program returns from main right after the first line, nothing torn
   down: the library ends with the process. With --return-during-map MS the mapping runs on
   a thread of the program's and main returns MS milliseconds after it began, while the
   mapping may still be waiting for its paths, nothing torn down; the first line then
   tells whether the mapping had ended by then ("map" 1 while it still waited).
   Either way a last JSON line tells the tear-down's result, how long it took, the
   process's threads before set-up, right after the tear-down and once they are back to
   that number (from /proc/self/task, at most 10 s later), and its peak resident memory
   (VmHWM, KiB). The JSON lines go to the standard output the program was
   started with; the library's own console lines go to standard error.

   Usage: agent_lab_driver --config JSON --id ID --local-port N [--protocol NAME]
                           [--hold-s S] [--no-tear-down] [--return-during-map MS] */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vq_p2p_agent.h"
#include "vq_p2p_status.h"

static volatile sig_atomic_t g_stop = 0;

/* The mapping of --return-during-map, made on a thread of its own. */
struct mapping_job {
    vq_p2p_session_handle session;
    char text[256];
    pthread_mutex_t mutex;
    int done;
    int result;
};

static void* run_mapping(void* arg)
{
    struct mapping_job* job = (struct mapping_job*)arg;
    const int result = vq_p2p_agent_start_port_mapping(job->session, job->text);
    pthread_mutex_lock(&job->mutex);
    job->done = 1;
    job->result = result;
    pthread_mutex_unlock(&job->mutex);
    return NULL;
}

static void on_signal(int sig)
{
    (void)sig;
    g_stop = 1;
}

static const char* arg_of(int argc, char** argv, const char* name, const char* fallback)
{
    int i;
    for (i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static void* no_work(void* arg)
{
    return arg;
}

/* The number of threads of this process. */
static int thread_count(void)
{
    int n = 0;
    struct dirent* e;
    DIR* d = opendir("/proc/self/task");
    if (d == NULL)
        return -1;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

/* Appends `text` to `out` as a JSON string (the characters a device id or path may hold). */
static void json_text(char* out, size_t size, const char* text)
{
    size_t n = strlen(out);
    if (n + 1 < size)
        out[n++] = '"';
    for (; *text != '\0' && n + 3 < size; ++text) {
        if (*text == '"' || *text == '\\')
            out[n++] = '\\';
        out[n++] = (unsigned char)*text < 0x20 ? ' ' : *text;
    }
    if (n + 1 < size)
        out[n++] = '"';
    out[n] = '\0';
}

/* The names of this process's threads other than the calling one, as a JSON array. */
static void thread_names(char* out, size_t size)
{
    struct dirent* e;
    char self[32];
    size_t n = 1;
    DIR* d = opendir("/proc/self/task");
    snprintf(self, sizeof self, "%ld", (long)getpid());
    strcpy(out, "[");
    while (d != NULL && (e = readdir(d)) != NULL) {
        char path[300], name[64] = "";
        FILE* f;
        if (e->d_name[0] == '.' || strcmp(e->d_name, self) == 0)
            continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        f = fopen(path, "r");
        if (f != NULL) {
            if (fgets(name, sizeof name, f) == NULL)
                name[0] = '\0';
            fclose(f);
        }
        name[strcspn(name, "\n")] = '\0';
        if (n + strlen(name) + 4 >= size)
            break;
        if (n > 1)
            out[n++] = ',';
        out[n] = '\0';
        json_text(out, size, name);
        n = strlen(out);
    }
    if (d != NULL)
        closedir(d);
    out[n++] = ']';
    out[n] = '\0';
}

/* VmHWM of this process in KiB, -1 when not found. */
static long peak_kib(void)
{
    char line[256];
    long kib = -1;
    FILE* f = fopen("/proc/self/status", "r");
    if (f == NULL)
        return -1;
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = strtol(line + 6, NULL, 10);
    fclose(f);
    return kib;
}

/* Waits for a command line on standard input: 1 for "uninit", 0 when input ends, a signal
   comes or `hold_s` passes. */
static int wait_for_command(int hold_s)
{
    char buf[256];
    size_t have = 0;
    const double end = now_ms() + hold_s * 1000.0;
    while (!g_stop && now_ms() < end) {
        struct pollfd p;
        ssize_t n;
        p.fd = 0;
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, 200) <= 0)
            continue;
        n = read(0, buf + have, sizeof buf - 1 - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        have += (size_t)n;
        buf[have] = '\0';
        if (strstr(buf, "uninit\n") != NULL)
            return 1;
        if (have >= sizeof buf - 1)
            have = 0;
    }
    return 0;
}

int main(int argc, char** argv)
{
    const char* config = arg_of(argc, argv, "--config", NULL);
    const char* id = arg_of(argc, argv, "--id", NULL);
    const char* protocol = arg_of(argc, argv, "--protocol", "http");
    const int local_port = atoi(arg_of(argc, argv, "--local-port", "0"));
    const int hold_s = atoi(arg_of(argc, argv, "--hold-s", "600"));
    int no_tear_down = 0, return_during_map_ms = -1, i;
    static struct mapping_job job;
    char text[512];
    struct sigaction sa;
    p2p_session_param param;
    _VQ_P2P_STATUS_ st;
    vq_p2p_session_handle session;
    FILE* out;
    int out_fd, threads_before, threads_after, threads_left, init_rc, connect_rc = 1, map_rc = 1, status_rc = 1, uninit_rc, destroy_rc = 1, during;
    double t0, t_created, t_connected, t_mapped, t_down, t_up;
    char names[1024];

    if (config == NULL || id == NULL || local_port <= 0 || local_port > 65535) {
        fprintf(stderr, "usage: agent_lab_driver --config JSON --id ID --local-port N [--protocol NAME] "
                        "[--hold-s S] [--no-tear-down] [--return-during-map MS]\n");
        return 2;
    }
    for (i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--no-tear-down") == 0)
            no_tear_down = 1;
    return_during_map_ms = atoi(arg_of(argc, argv, "--return-during-map", "-1"));
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    /* The library's console log writes to standard output until it is switched off. */
    fflush(stdout);
    out_fd = dup(1);
    if (out_fd < 0 || dup2(2, 1) < 0 || (out = fdopen(out_fd, "w")) == NULL) {
        perror("agent_lab_driver: standard output");
        return 3;
    }

    /* A first thread started and joined before the count: a runtime that starts a helper
       thread of its own with the first thread of a process (the thread sanitizer's) has
       it counted before set-up, not taken for the library's. */
    {
        pthread_t first;
        if (pthread_create(&first, NULL, no_work, NULL) == 0)
            pthread_join(first, NULL);
    }
    threads_before = thread_count();
    init_rc = vq_p2p_agent_init(config);
    vq_p2p_enable_console_log(false);

    text[0] = '\0';
    strcat(text, "{\"id\":");
    json_text(text, sizeof text, id);
    strcat(text, "}");
    memset(&param, 0, sizeof param);
    param.json = text;
    t0 = now_ms();
    session = vq_p2p_agent_create_session_v1(&param);
    t_created = now_ms();
    t_connected = t_mapped = t_created;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    if (session != NULL) {
        connect_rc = vq_p2p_agent_start_connect(session, NULL);
        t_connected = now_ms();
        if (connect_rc == 0) {
            char map[256], port[32];
            map[0] = '\0';
            strcat(map, "{\"protocol\":");
            json_text(map, sizeof map - 32, protocol);
            snprintf(port, sizeof port, ",\"local_port\":%d}", local_port);
            strcat(map, port);
            if (return_during_map_ms >= 0) {
                pthread_t mapper;
                struct timespec wait;
                job.session = session;
                strcpy(job.text, map);
                pthread_mutex_init(&job.mutex, NULL);
                if (pthread_create(&mapper, NULL, run_mapping, &job) != 0)
                    return 4;
                pthread_detach(mapper);
                wait.tv_sec = return_during_map_ms / 1000;
                wait.tv_nsec = (long)(return_during_map_ms % 1000) * 1000000L;
                while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
                }
                pthread_mutex_lock(&job.mutex);
                map_rc = job.done ? job.result : 1;
                pthread_mutex_unlock(&job.mutex);
                fprintf(out, "{\"init\":%d,\"connect\":%d,\"map\":%d,\"returned_during_map_ms\":%d}\n", init_rc,
                        connect_rc, map_rc, return_during_map_ms);
                fflush(out);
                /* The mapping's thread may still wait inside the library: the process ends
                   around it. */
                return 0;
            }
            map_rc = vq_p2p_agent_start_port_mapping(session, map);
            t_mapped = now_ms();
            status_rc = vq_p2p_agent_status(session, &st);
        }
    }
    fprintf(out, "{\"init\":%d,\"session\":%s,\"connect\":%d,\"map\":%d,\"map_text\":\"%s\",\"status\":%d,\"proxy\":%d,"
           "\"support\":%u,\"find\":%u,\"app\":%u,\"create_ms\":%.1f,\"connect_ms\":%.1f,\"map_ms\":%.1f,"
           "\"threads_before\":%d,\"vm_hwm_kib\":%ld}\n",
           init_rc, session != NULL ? "true" : "false", connect_rc, map_rc, vq_p2p_agent_error_code_message(map_rc),
           status_rc, st.proxy, (unsigned)st.support, (unsigned)st.find, (unsigned)st.app, t_created - t0,
           t_connected - t0, t_mapped - t0, threads_before, peak_kib());
    fflush(out);
    if (no_tear_down)
        return 0;

    during = wait_for_command(hold_s);
    t_down = now_ms();
    if (!during && session != NULL) {
        vq_p2p_agent_stop_port_mapping(session, NULL);
        destroy_rc = vq_p2p_agent_destroy_session(session);
    }
    /* Torn down during a transfer, the session is left to the tear-down: its handle is not
       used again. */
    uninit_rc = vq_p2p_agent_uninit(NULL);
    t_up = now_ms();
    threads_after = thread_count();
    /* A thread the tear-down stopped may still be on its way out of the kernel's task list
       for a moment after it returns: the count is read again for up to 10 s. */
    threads_left = threads_after;
    while (threads_left != threads_before && now_ms() - t_up < 10000.0) {
        struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, NULL);
        threads_left = thread_count();
    }
    thread_names(names, sizeof names);
    fprintf(out, "{\"during_transfer\":%s,\"destroy\":%d,\"uninit\":%d,\"uninit_ms\":%.1f,\"threads_before\":%d,"
           "\"threads_after\":%d,\"threads_left\":%d,\"threads_gone_ms\":%.1f,\"other_threads\":%s,"
           "\"vm_hwm_kib\":%ld}\n",
           during ? "true" : "false", destroy_rc, uninit_rc, t_up - t_down, threads_before, threads_after, threads_left,
           now_ms() - t_up, names, peak_kib());
    fflush(out);
    return 0;
}
