/* Calls the library's C interface as a C program would, through libVQP2P.so, and checks
   the texts it gets back. Exits 0 when every check holds. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "vq_p2p_agent.h"

static int check(int code, const char* expected)
{
    const char* text = vq_p2p_agent_error_code_message(code);
    if (text == NULL || strcmp(text, expected) != 0) {
        printf("code %d: got \"%s\", expected \"%s\"\n", code, text ? text : "(null)", expected);
        return 1;
    }
    return 0;
}

int main(void)
{
    int failures = 0;
    failures += check(vq_p2p_success, "vq_p2p_success");
    failures += check(vq_p2p_alloc_error, "vq_p2p_alloc_error");
    failures += check(vq_iot_domain_not_found, "vq_iot_domain_not_found");
    failures += check(vq_p2p_protocol_err, "vq_p2p_protocol_err");
    failures += check(1, "unknown_error");
    failures += check(-51, "unknown_error");
    failures += check(INT_MIN, "unknown_error");
    failures += check(INT_MAX, "unknown_error");
    if (failures == 0)
        printf("all texts as expected\n");
    return failures == 0 ? 0 : 1;
}
