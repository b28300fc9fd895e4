/* A program built from the installed headers and libraries alone: it starts and ends each
 * library through its C interface. */
#include <stdio.h>
#include <string.h>

#include "VQNet.h"
#include "VQPlay.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

/* The first step that fails ends the program with status 1 and a line on stderr. */
int main(void)
{
    char version[64];
    /* Zeroed first, so that a call that writes nothing leaves an empty string for the check below
       to catch. */
    memset(version, 0, sizeof version);
    if (VQPlayGetSDKVesion(version) < 0 || version[0] == '\0') {
        fprintf(stderr, "VQPlayGetSDKVesion gave no version\n");
        return 1;
    }
    if (VQPlayInitPlayLib(0, 0, NULL) != 0) {
        fprintf(stderr, "VQPlayInitPlayLib failed\n");
        return 1;
    }
    /* Success is 1 here, whereas VQPlayInitPlayLib and both release calls must return 0. */
    if (VQNetInit() != 1) {
        fprintf(stderr, "VQNetInit failed\n");
        return 1;
    }
    const char* message = vq_p2p_agent_error_code_message(vq_p2p_success);
    if (message == NULL || message[0] == '\0') {
        fprintf(stderr, "vq_p2p_agent_error_code_message gave no text\n");
        return 1;
    }
    /* The library started last is released first; if that fails, the second release is not tried. */
    if (VQNetRelease() != 0 || VQPlayDeinitPlayLib() != 0) {
        fprintf(stderr, "release failed\n");
        return 1;
    }
    printf("VQPlay %s, VQNet started and released, VQP2P: %s\n", version, message);
    return 0;
}
