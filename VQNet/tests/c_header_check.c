/* The public header as a C compiler sees it: it must compile as C, and its record sizes
   are checked there as well. */
#include "VQNet.h"
#include "VQNetStream.h"

_Static_assert(sizeof(VQNetConnectionParamV1) == 392, "connection record");
_Static_assert(sizeof(VQNetHttpDevInfo) == 1512, "device information record");
_Static_assert(sizeof(vq_net_stream_param) == 48, "stream start record");

int vqnet_c_header_check(void)
{
    VQNetConnectionParamV1 request = {0};
    QZKNetDevCaptureParam capture = {0};
    return (int)(sizeof request + sizeof capture);
}
