/* cruncher.cpp -- the statistics thread: its cycle of 15 s, the kind of each
 * cycle and what each kind does. */
#include <cstdlib>
#include <cstring>

#include "cruncher.h"

#define CRUNCH_IDLE 15 /* seconds at the start of each cycle */

std::atomic<time_t> cruncher_fixed_now{0};

time_t cruncher_now() {
    time_t t = cruncher_fixed_now.load();
    return t ? t : time(nullptr);
}

T_crunch_type crunch_kind(unsigned long c) {
    if (c % 20 == 0)
        return CRUNCH_BIGSTAT;
    if (c % 4 == 0)
        return CRUNCH_PARTSTAT;
    return CRUNCH_TS;
}

void cruncher_init(T_cruncher* cr, time_t now) {
    memset(cr, 0, sizeof *cr);
    cr->last_stat = now;
    cr->hist.rows = (T_stat_dbvector*)quvlib_alloc(sizeof(T_stat_dbvector) * 256, nullptr);
    cr->hist.cap = 256;
}

void cruncher_free(T_cruncher* cr) {
    for (int k = 0; k < CHG_KINDS; k++)
        for (int c = 0; c < LIVE_CLASSES; c++)
            quvlib_free(cr->lists.l[k][c].dev, nullptr);
    quvlib_free(cr->hist.rows, nullptr);
    memset(cr, 0, sizeof *cr);
}

void crunch_cycle(void* stack_top, MYSQL* db, T_cruncher* cr, time_t t) {
    T_crunch_type kind = crunch_kind(cr->cycle);
    quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG,
                      "stat_cruncher() thread active, crunch type: %d", (int)kind);
    liveness_pass(&cr->lists, t);
    liveness_write(stack_top, db, &cr->lists);
    if (kind != CRUNCH_TS)
        mongrp_refresh(db, kind);
    const int interval = (int)timeslot_to_seconds(STD_5MIN, 0);
    quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG,
                      "Checking stat processing, last + interval < time? %ld + %d < %ld.",
                      (long)cr->last_stat, interval, (long)t);
    /* Due from the start of a period on. The periods stay on the grid of
     * the first run (cycle 0), which is also where the statistics made then
     * have theirs: a slow cycle delays a sample within its period, it moves
     * neither the periods after it nor the statistics' own. */
    if (kind == CRUNCH_BIGSTAT || t >= cr->last_stat + interval) {
        stat_run(stack_top, db, &cr->hist, t);
        if (cr->cycle == 0)
            cr->last_stat = t;
        else if (t >= cr->last_stat + interval)
            cr->last_stat += (t - cr->last_stat) / interval * interval;
    }
    taviklib_stackcheck(stack_top, stackcheck_actlevel, "stat_cruncher", __LINE__, 1);
    cr->cycle++;
    quvlib_debug_flush();
}

void* stat_cruncher(void* your_info) {
    int stack_top = 0;
    T_thread_info* ti = (T_thread_info*)your_info;
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = 0;
    MYSQL* db = thread_open_db(ti, "stat_cruncher", 0);
    if (db == nullptr)
        return result;
    T_cruncher cr;
    cruncher_init(&cr, cruncher_now());
    while (thread_stt(ti) != STT_TERMINATE) {
        /* A stop during the wait still gets this cycle. */
        thread_idlewait(ti, CRUNCH_IDLE, 0);
        crunch_cycle(&stack_top, db, &cr, cruncher_now());
    }
    cruncher_free(&cr);
    close_db("stat_cruncher", "end", &db);
    return result;
}
