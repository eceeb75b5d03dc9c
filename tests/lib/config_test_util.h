/* config_test_util.h -- a test fixture that gives each test the compiled-in
 * option table and a store that is ready to be read. Legacy variables cannot
 * be removed again: tests use their own keys or overwrite what they read. */
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "taviklib.h"

class ConfigStore : public ::testing::Test {
  protected:
    T_quvex_option saved[QOPT_MAX];

    void SetUp() override {
        memcpy(saved, quvex_options, sizeof(saved));
        g_config_legacy_read = 1;
        g_config_read = 1;
        for (int i = 1; i < QOPT_MAX; i++)
            evaluate_actual_cfg_val((T_quvex_option_id)i);
    }
    void TearDown() override {
        memcpy(quvex_options, saved, sizeof(saved));
    }

    static int line(T_quvex_option_levels level, const char* text) {
        return process_cfg_keyval_string(level, text);
    }
    static int actual(T_quvex_option_id id) {
        return get_config_int(id, QD_MAX, -999);
    }
    static const T_var_value& user(T_quvex_option_id id) {
        return quvex_options[id].val_user;
    }
};
