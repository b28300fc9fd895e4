/* The peer-to-peer library as a C caller uses it, with only the names its headers give:
   set-up from a configuration text, sessions of both kinds of creation, their status,
   destruction and tear-down. Along the way it makes a newcomer's mistakes (calls before
   set-up, a configuration that is not JSON, null arguments, a double destroy, calls after
   tear-down) and checks the result each header states.
   With --connect it then sets the library up again from the given configuration, connects
   a session to the device, maps a local port to the device's web server, sends a request
   through the port and reads the answer back, reads the session's status and tears all
   down; the mapping's mistakes (a port no TCP port can be, a session already destroyed)
   are made there. The simulated router, STUN servers, relay and device it reaches are
   started by c_client/connect_world.py, which runs this program.
   Usage: vqp2p_c_program <scratch folder for the logs>
            [--connect CONFIG DEVICE_ID LOCAL_PORT PATH EXPECTED_BODY] */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "vq_p2p_agent.h"
#include "vq_p2p_status.h"

static int g_failures;

static void check(int ok, const char* what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    fflush(stdout);
    if (!ok)
        ++g_failures;
}

static void check_code(int got, int expected, const char* what)
{
    if (got != expected)
        printf("  got %d (%s), expected %d (%s)\n", got, vq_p2p_agent_error_code_message(got), expected,
               vq_p2p_agent_error_code_message(expected));
    check(got == expected, what);
}

static _VQ_P2P_STATUS_ fresh_status(void)
{
    _VQ_P2P_STATUS_ status;
    memset(&status, 0, sizeof status);
    status.size = sizeof status;
    status.proxy = VQ_P2P_PROXY_NONE;
    return status;
}

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* True once `answer` holds a whole HTTP answer: its head and the body its Content-Length
   announces. */
static int answer_complete(const char* answer, long got)
{
    const char* end = strstr(answer, "\r\n\r\n");
    const char* length = strstr(answer, "Content-Length:");
    if (!end || !length || length > end)
        return 0;
    return got - (end + 4 - answer) >= strtol(length + 15, NULL, 10);
}

/* Sends `request` to 127.0.0.1:`port` and reads the answer until it is complete or the
   peer closes, for at most 30 s: the bytes read (NUL-terminated in `answer`), or -1. */
static long exchange(int port, const char* request, char* answer, size_t capacity)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long got = -1;
    if (connect(fd, (const struct sockaddr*)&to, sizeof to) == 0 &&
        send(fd, request, strlen(request), MSG_NOSIGNAL) == (ssize_t)strlen(request)) {
        const long long end = now_ms() + 30000;
        got = 0;
        for (;;) {
            const long long left = end - now_ms();
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) <= 0 || (size_t)got + 1 >= capacity) {
                got = -1;
                break;
            }
            const ssize_t n = recv(fd, answer + got, capacity - 1 - (size_t)got, 0);
            if (n < 0) {
                got = -1;
                break;
            }
            if (n == 0)
                break;
            got += n;
            answer[got] = '\0';
            if (answer_complete(answer, got))
                break;
        }
    }
    close(fd);
    if (got >= 0)
        answer[got] = '\0';
    return got;
}

/* The connecting half: a session to `id`, a mapping of `local_port` to its web server, one
   request through it. */
static void connect_and_map(const char* config, const char* id, int local_port, const char* path,
                            const char* expected)
{
    char id_text[256], map[128], request[512];
    static char answer[1 << 16];
    snprintf(id_text, sizeof id_text, "{\"id\": \"%s\"}", id);
    snprintf(map, sizeof map, "{\"protocol\": \"http\", \"local_port\": %d}", local_port);
    snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: device\r\n\r\n", path);

    check_code(vq_p2p_agent_init(config), vq_p2p_success, "set-up with the routers of the world");
    vq_p2p_enable_console_log(false);
    vq_p2p_session_handle session = vq_p2p_agent_create_session(id_text);
    check(session != NULL, "a session for the device");
    if (!session) {
        vq_p2p_agent_uninit(NULL);
        return;
    }
    check_code(vq_p2p_agent_start_connect(session, NULL), vq_p2p_success, "vq_p2p_agent_start_connect");
    check_code(vq_p2p_agent_start_port_mapping(session, "{\"protocol\": \"http\", \"local_port\": 70000}"),
               vq_p2p_param_err, "a local port above 65535 gives vq_p2p_param_err");
    const int mapped = vq_p2p_agent_start_port_mapping(session, map);
    check_code(mapped, vq_p2p_success, "vq_p2p_agent_start_port_mapping");
    if (mapped == vq_p2p_success) {
        /* The request goes to the device, its answer comes back: bytes both ways. */
        const long got = exchange(local_port, request, answer, sizeof answer);
        check(got > 0, "an answer came back through the mapped port");
        const char* body = got > 0 ? strstr(answer, "\r\n\r\n") : NULL;
        check(strncmp(answer, "HTTP/1.0 200", 12) == 0 || strncmp(answer, "HTTP/1.1 200", 12) == 0,
              "the device's web server answered 200");
        check(body != NULL && strcmp(body + 4, expected) == 0, "the body is the device's file");
        _VQ_P2P_STATUS_ status = fresh_status();
        check_code(vq_p2p_agent_status(session, &status), vq_p2p_success, "status of the mapped session");
        check(status.proxy == VQ_P2P_PROXY_PUNCHED || status.proxy == VQ_P2P_PROXY_RELAY,
              "the status names the path that carries the mapping");
        check(status.size == sizeof status, "the status keeps the caller's size");
        check_code(vq_p2p_agent_stop_port_mapping(session, NULL), vq_p2p_success, "vq_p2p_agent_stop_port_mapping");
        check(exchange(local_port, request, answer, sizeof answer) <= 0, "the stopped mapping's port answers nothing");
    }
    check_code(vq_p2p_agent_stop_connect(session, NULL), vq_p2p_success, "vq_p2p_agent_stop_connect");
    check_code(vq_p2p_agent_destroy_session(session), vq_p2p_success, "the session is destroyed");
    check_code(vq_p2p_agent_start_port_mapping(session, map), vq_p2p_session_not_found,
               "mapping on a destroyed session gives -8");
    check_code(vq_p2p_agent_uninit(NULL), vq_p2p_success, "tear-down after the mapping");
}

int main(int argc, char** argv)
{
    const int connecting = argc == 8 && strcmp(argv[2], "--connect") == 0;
    if (argc != 2 && !connecting) {
        fprintf(stderr, "usage: %s <scratch folder> [--connect CONFIG ID LOCAL_PORT PATH EXPECTED_BODY]\n",
                argv[0]);
        return 2;
    }
    char config[1024];
    /* The routers point at a port nothing listens on: no session here reaches a network. */
    const int n = snprintf(config, sizeof config,
                           "{\"log_name\": \"%s/p2p.log\", \"log_level\": \"warn\","
                           " \"vq iot router\": \"127.0.0.1:9\"}",
                           argv[1]);
    if (n <= 0 || (size_t)n >= sizeof config) {
        fprintf(stderr, "scratch path too long\n");
        return 2;
    }
    const char device[] = "{\"id\": \"ABC123456\"}";

    /* Before set-up: blocking calls and creations refuse at once. */
    check_code(vq_p2p_agent_check_device_online(device), vq_p2p_app_stopped,
               "an online check before set-up gives vq_p2p_app_stopped");
    check(vq_p2p_agent_create_session(device) == NULL, "a session before set-up is refused (null)");
    check_code(vq_p2p_agent_uninit(NULL), vq_p2p_success, "tear-down when not started does nothing");

    /* A configuration that is not JSON starts nothing. */
    check_code(vq_p2p_agent_init("{not json"), vq_p2p_parse_json_err, "a broken configuration gives -3");
    check(vq_p2p_agent_create_session(device) == NULL, "still refused after the failed set-up");

    check_code(vq_p2p_agent_init(config), vq_p2p_success, "vq_p2p_agent_init");
    check_code(vq_p2p_agent_init(config), vq_p2p_success, "a second set-up while started does nothing");

    /* Creation texts the library cannot take. */
    check(vq_p2p_agent_create_session(NULL) == NULL, "a null creation text gives null");
    check(vq_p2p_agent_create_session("[1, 2]") == NULL, "a creation text that is no object gives null");
    check(vq_p2p_agent_create_session("{\"name\": \"x\"}") == NULL, "a creation text without \"id\" gives null");

    /* A session for a device id, its status, its end. */
    vq_p2p_session_handle session = vq_p2p_agent_create_session(device);
    check(session != NULL, "vq_p2p_agent_create_session gives a handle");
    _VQ_P2P_STATUS_ status = fresh_status();
    check_code(vq_p2p_agent_status(session, &status), vq_p2p_success, "vq_p2p_agent_status");
    check(status.size == sizeof status, "the status keeps the caller's size");
    check(status.proxy == VQ_P2P_PROXY_NONE, "no path yet");
    check_code(vq_p2p_agent_status(NULL, &status), vq_p2p_session_not_found, "status of a null handle gives -8");

    /* The record form without a record: a first-generation session with no device id. */
    vq_p2p_session_handle bare = vq_p2p_agent_create_session_v1(NULL);
    check(bare != NULL, "vq_p2p_agent_create_session_v1(NULL) gives a session");
    check_code(vq_p2p_agent_destroy_session(bare), vq_p2p_success, "that session is destroyed");

    check_code(vq_p2p_agent_destroy_session(session), vq_p2p_success, "vq_p2p_agent_destroy_session");
    check_code(vq_p2p_agent_destroy_session(session), vq_p2p_session_not_found,
               "a second destroy of the same handle gives -8");
    status = fresh_status();
    check_code(vq_p2p_agent_status(session, &status), vq_p2p_session_not_found,
               "status of a destroyed handle gives -8");
    check_code(vq_p2p_agent_destroy_session(NULL), vq_p2p_session_not_found, "destroying null gives -8");

    /* Tear-down, and calls after it. */
    check_code(vq_p2p_agent_uninit(NULL), vq_p2p_success, "vq_p2p_agent_uninit");
    check_code(vq_p2p_agent_uninit(NULL), vq_p2p_success, "a second tear-down does nothing");
    check_code(vq_p2p_agent_check_device_online(device), vq_p2p_app_stopped,
               "an online check after tear-down gives vq_p2p_app_stopped");
    check(vq_p2p_agent_create_session(device) == NULL, "a session after tear-down is refused (null)");

    if (connecting)
        connect_and_map(argv[3], argv[4], atoi(argv[5]), argv[6], argv[7]);

    printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
