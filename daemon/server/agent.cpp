/* agent.cpp -- the agent protocol handler. Only its boundary exists yet:
 * every agent request is answered as the front end's common exit answers a
 * request it does not know (400, header only). */
#include "agent.h"

#include "tavikw.h"

ssize_t process_request(void* stack_anchor, T_request* req, int fd, int dcl_token) {
    (void)dcl_token;
    if (req == nullptr)
        return QRV_EINVAL;
    return write_http_response(stack_anchor, 0, fd, HTTP_INVALID_REQUEST, AERR_INDEX, 1, 0, "", 0,
                               nullptr, 0, 1);
}
