/* retval_test.cpp -- names of the common return codes. */
#include <gtest/gtest.h>

#include <climits>

#include "qrv.h"

TEST(RetvalString, NamesAndRanges) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "QRV_OK"},
        {-1, "QRV_EINVAL"},
        {-9, "QRV_EPARMATCH"},
        {-11, "QRV_EINAPPR"},
        {-17, "QRV_EINIT"},
        {-23, "QRV_ETEXEC"},
        {-25, "QRV_ENOTREADY"},
        {-28, "QRV_ERTAPP"},
        {-29, "QRV_EDBQ"},
        {-10, "???"},
        {-16, "???"},
        {-18, "???"},
        {-24, "???"},
        {-27, "???"},
        {-30, "???"},
        {-127, "???"},
        {-128, "???"},
        {-129, "sys/ext err ?"},
        {-1024, "sys/ext err ?"},
        {-1025, "no error ? (ptr?)"},
        {INT_MIN, "no error ? (ptr?)"},
        {1, "no error ? (ptr?)"},
        {INT_MAX, "no error ? (ptr?)"},
    };
    // A mismatch doesn't stop the loop, so one run reports every wrong row, with its code.
    for (const Case& c : cases)
        EXPECT_STREQ(quvlib_retval_string(c.code), c.text) << "code " << c.code;
}

TEST(RetvalString, EveryNamedCodeSpellsItsEnumerator) {
    struct Case {
        T_qrv code;
        const char* text;
    } cases[] = {
        {QRV_EPARSE, "QRV_EPARSE"},       {QRV_ENOTUNIQUE, "QRV_ENOTUNIQUE"},
        {QRV_ENOTEXIST, "QRV_ENOTEXIST"}, {QRV_ENOTIMPLEMENTED, "QRV_ENOTIMPLEMENTED"},
        {QRV_ELOCKED, "QRV_ELOCKED"},     {QRV_EFAIL, "QRV_EFAIL"},
        {QRV_EMEM, "QRV_EMEM"},           {QRV_EINVDATA, "QRV_EINVDATA"},
        {QRV_ERANGE, "QRV_ERANGE"},       {QRV_EDISCARD, "QRV_EDISCARD"},
        {QRV_ENOMATCH, "QRV_ENOMATCH"},   {QRV_EFULL, "QRV_EFULL"},
        {QRV_EAUTH, "QRV_EAUTH"},         {QRV_EEMPTY, "QRV_EEMPTY"},
        {QRV_EDATATYPE, "QRV_EDATATYPE"}, {QRV_EFINAL, "QRV_EFINAL"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(quvlib_retval_string(c.code), c.text);
}
