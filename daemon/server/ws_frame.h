/* ws_frame.h -- the user-option and sync webservices ("getcf", "setcf",
 * "synch"); each writes its own answer: status 200, the text as body. */
#pragma once

#include "webservice.h"

int ws_getcf(T_wsreq* ws);
int ws_setcf(T_wsreq* ws);
int ws_synch(T_wsreq* ws);

/* Writes text (null: an empty body) as the whole answer, frees it, returns 0. */
int ws_answer_own(T_wsreq* ws, char* text);
