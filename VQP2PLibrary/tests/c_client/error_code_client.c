/* Calls the library's C interface as a C program would, through libVQP2P.so, and checks
   the texts it gets back. Exits 0 when every check holds. */
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vq_p2p_agent.h"
#include "vq_p2p_status.h"

/* The checks add up failures: the text check returns 0 or 1, the layout check a count of
   mismatched fields, and main turns any non-zero sum into exit code 1. A mismatch prints its
   details and the run goes on, so one run shows every difference. */
static int check(int code, const char* expected)
{
    const char* text = vq_p2p_agent_error_code_message(code);
    if (text == NULL || strcmp(text, expected) != 0) {
        printf("code %d: got \"%s\", expected \"%s\"\n", code, text ? text : "(null)", expected);
        return 1;
    }
    return 0;
}

/* The status record as a C caller lays it out: 564 bytes, fields at their offsets. */
static int check_status_layout(void)
{
    /* The last row compares the whole size, not an offset. It catches a change in the tail that no
       offset would show: 564 - 308 leaves 256 bytes from reserved2 to the end. */
    static const struct {
        size_t got, expected;
        const char* name;
    } fields[] = {
        {offsetof(_VQ_P2P_STATUS_, size), 0, "size"},
        {offsetof(_VQ_P2P_STATUS_, proxy), 4, "proxy"},
        {offsetof(_VQ_P2P_STATUS_, support), 8, "support"},
        {offsetof(_VQ_P2P_STATUS_, find), 12, "find"},
        {offsetof(_VQ_P2P_STATUS_, app), 16, "app"},
        {offsetof(_VQ_P2P_STATUS_, regions), 20, "regions"},
        {offsetof(_VQ_P2P_STATUS_, current_region), 276, "current_region"},
        {offsetof(_VQ_P2P_STATUS_, reserved2), 308, "reserved2"},
        {sizeof(_VQ_P2P_STATUS_), 564, "sizeof"},
    };
    int failures = 0;
    size_t i;
    for (i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        if (fields[i].got != fields[i].expected) {
            printf("status record %s at %u, expected %u\n", fields[i].name, (unsigned)fields[i].got,
                   (unsigned)fields[i].expected);
            ++failures;
        }
    }
    return failures;
}

int main(void)
{
    int failures = 0;
    failures += check(vq_p2p_success, "vq_p2p_success");
    failures += check(vq_p2p_alloc_error, "vq_p2p_alloc_error");
    failures += check(vq_iot_domain_not_found, "vq_iot_domain_not_found");
    failures += check(vq_p2p_protocol_err, "vq_p2p_protocol_err");
    /* Codes without a text of their own must share one fallback. The int extremes matter because
       negating INT_MIN overflows, which would break a lookup that turns the code into a positive
       index. */
    failures += check(1, "unknown_error");
    failures += check(-51, "unknown_error");
    failures += check(INT_MIN, "unknown_error");
    failures += check(INT_MAX, "unknown_error");
    /* Printed before the layout check, so it vouches for the texts only. */
    if (failures == 0)
        printf("all texts as expected\n");
    failures += check_status_layout();
    return failures == 0 ? 0 : 1;
}
