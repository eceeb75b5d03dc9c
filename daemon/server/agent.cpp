/* agent.cpp -- the agent protocol handler. Only its boundary exists yet: it
 * answers no request itself, so the front end's common exit answers every
 * agent request as one it does not know (400). */
#include "agent.h"

#include "tavikw.h"

ssize_t process_request(void* stack_anchor, T_request* req, int fd, int dcl_token) {
    (void)stack_anchor, (void)req, (void)fd, (void)dcl_token;
    return QRV_EINVAL;
}
