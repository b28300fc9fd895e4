/* The peer-to-peer library as a C caller uses it, with only the names its headers give:
   set-up from a configuration text, sessions of both kinds of creation, their status,
   destruction and tear-down. Along the way it makes a newcomer's mistakes (calls before
   set-up, a configuration that is not JSON, null arguments, a double destroy, calls after
   tear-down) and checks the result each header states.
   Usage: vqp2p_c_program <scratch folder for the logs> */
#include <stdio.h>
#include <string.h>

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

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <scratch folder>\n", argv[0]);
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

    printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
