/* agent_push.h -- the data-push branch of the agent protocol handler. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "agent_answer.h"

/* Authenticates the push, applies its data file and archives under the
 * device's update lock (left held for the answer tail), records the contact
 * and asks the tail for the device's export. atime: when handling began;
 * order: the request's place in the order requests were read, which decides
 * whether a newer push of the device was applied first. */
void agent_datapush(T_request* req, T_agent_answer* ans, int dcl_token, time_t atime,
                    uint64_t order);

/* The G_keydata names of the keys 1..27 waiting for export to the device,
 * joined by "|", into descr (len bytes); cut with "..." when they do not
 * fit; nothing written when none waits. */
void describe_exporter_flags(T_devid devid, char* descr, size_t len);

/* Called, when set, after a push passed its checks and before it waits for
 * the device's lock: lets tests order two pushes of one device. */
extern void (*agent_push_prelock)(T_devid devid);
