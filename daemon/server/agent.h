/* agent.h -- the agent protocol handler that the front end hands the agent
 * kinds to (register, connect, data push, certificate update, file download). */
#pragma once

#include <sys/types.h>

#include "request.h"

/* Writes the answer itself; the final delay, or the failure code after a
 * failed write; -1 without answering for a null request or another kind. */
ssize_t process_request(void* stack_anchor, T_request* req, int fd, int dcl_token);
