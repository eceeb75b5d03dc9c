/* agent_answer.h -- what one agent request collects for its answer while it
 * is handled, the step vector of its timing line, and the request branches
 * that fill the answer for the common tail of process_request. */
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ids.h"
#include "request.h"

/* Registration error texts; a registration answer puts "::" after them. */
#define AGERR_DEVTYPE "JJJJ" /* device type missing or unknown */
#define AGERR_PROTVER "KKKK" /* protocol version missing, unknown, or 1 on a connect */
#define AGERR_SERVID "IIII"  /* server id missing or another server's */
#define AGERR_MACHID "MMMM"  /* machine id missing, empty or too long */
#define AGERR_GENERAL "EEEE" /* anything else */

/* Longest machine id the devices table holds. */
#define MACHID_MAX 180

#define RVEC_POINTS 32
#define RVEC_ENTRY 18 /* characters of one entry at most */
#define RVEC_TEXT 580 /* characters of the whole text at most */

/* Labelled time points of one request, in microseconds. */
struct T_rvector {
    int elems; /* points recorded, may exceed RVEC_POINTS */
    long long us[RVEC_POINTS];
    const char* label[RVEC_POINTS]; /* NULL: no label */
};

/* The answer state; the tail consumes it. */
struct T_agent_answer {
    T_http_code response_http;
    T_aerr_code response_aerr;         /* AERR_INDEX: no answer code */
    const char* response_app_response; /* text between code and delay; NULL none */
    uint16_t rv;                       /* the delay the agent is told to wait, s */
    char* response_content;            /* content after the answer line, or the binary body */
    size_t response_content_size;
    int response_header_only;
    int response_binary;
    int response_prep_data_export; /* append the device's export (data push) */
    char* served_content;          /* file being served */
    int dealloc_served_content;
    char* encrypted_pem;                /* owned: the encrypted certificate */
    T_devid devid;                      /* the device the request concerns */
    int dev_locked;                     /* devid's update lock is held */
    T_devid_str didstr;                 /* a registration's id string, else "" */
    char text[4 + 1 + 32 + 1 + 32 + 1]; /* room for a registration answer */
    T_rvector steps;
};

/* Records one time point (label NULL for none). */
void rvec_mark(T_rvector* v, const char* label);
/* The vector's text into buf (RVEC_TEXT + 1 bytes). */
void rvec_text(const T_rvector* v, char* buf);

/* The server's own id and its length, taken once for the run. */
const char* agent_servid(size_t* len);
/* The server id a request of kind names (its word in the log lines). */
enum : int {
    SERVID_OURS = 0,    /* this server */
    SERVID_MISSING = 1, /* no id: logged */
    SERVID_OTHER = 2,   /* another server's: logged */
};
int agent_servid_check(T_request* req, int area, const char* kind);
/* The leading decimal number of a field's text (0 for none). */
long agent_field_number(const T_request_field* f);
/* A field's text made fit for a log line. */
const char* agent_field_log(char* buf, size_t size, const T_request_field* f);

/* 1 when the field's text is exactly held, of len bytes; compared in
 * constant time, so that the answer's timing tells nothing of the secret. */
int agent_secret_matches(const char* held, size_t len, const T_request_field* f);
/* 1 when the field is the device's token: its 32 hexadecimal digits; a
 * stored token of another form never matches. */
int agent_token_matches(T_devid dev, const T_request_field* f);
/* 1 while the slot holds a device that is not deleted. */
int agent_slot_live(T_devid dev);

/* Sets the answer text (a static text) and the delay. */
inline void agent_answer_set(T_agent_answer* ans, const char* text, uint16_t delay) {
    ans->response_app_response = text;
    ans->rv = delay;
}

/* A refusal: the answer code, an empty text and the delay. */
inline void agent_answer_refuse(T_agent_answer* ans, T_aerr_code code, uint16_t delay) {
    ans->response_aerr = code;
    agent_answer_set(ans, "", delay);
}

/* The certificate served to agents, composed once for the run. */
const char* agent_certpath();

/* The request branches: each fills ans and returns; the tail answers. */
void agent_register(T_request* req, T_agent_answer* ans);
void agent_connect(T_request* req, T_agent_answer* ans);
void agent_certupdate(T_request* req, T_agent_answer* ans);
void agent_getfile(T_request* req, T_agent_answer* ans);
