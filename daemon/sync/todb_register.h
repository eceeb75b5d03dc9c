/* todb_register.h -- the registration rows of a new device, as the
 * registration step writes them (todb_register.cpp) and as a stop that could
 * not write them keeps them for the next start: one row form and one
 * description of the five tables' columns for both. */
#pragma once

#include "tavikw.h"

/* One device's columns, as copied from memory. */
struct T_reg_row {
    int id;
    int dev_type;
    int mongrp;        /* always 1: the all-devices group */
    int agent_profile; /* database ids of the assignments in memory; 0 as NULL */
    int config_profile;
    char* devid_p;
    char* dev_token_p;
    char* cert_token_p;
    char* machine_id; /* owned copy in the registration step */
    char devid[5];
    char dev_token[DEV_TOKEN_SIZE];
    char cert_token[DEV_TOKEN_SIZE];
};

/* The row of dev, its machine id as a new copy; the caller holds the
 * device's update lock. */
void reg_row_copy(T_devid dev, T_reg_row* r);

/* The five inserts of a registration, in order, over an array of T_reg_row
 * (array_start left to the caller). */
#define REG_TABLES 5
#define REG_MAX_COLS 8
struct T_reg_insert {
    T_sqltable table;
    const T_stuff_db_columndata* cols;
    unsigned short ncols;
    const char* probe;
    const char* msg;
};
extern const T_reg_insert reg_inserts[REG_TABLES];
