/* wsparams_test.cpp -- the webservice parameter grammar as one table of
 * texts and the items they give, a long devid list, the lookup by kind, and
 * the configuration-write texts plain and as JSON. */
#include <gtest/gtest.h>
#include <json.h>

#include <climits>
#include <string>
#include <vector>

#include "mem.h"
#include "wsparams.h"

namespace {

/* An item as text: "devid 3" or "optid 'NAME'". */
std::vector<std::string> parse(const std::string& text, CURL* curl) {
    T_req_param* p = nullptr;
    // A refusal (-1) and an empty result (0) both skip the loop below and come back as an empty
    // list; only the zero case goes on to check that the pointer was left null.
    int n = parse_request_parameters(text.c_str(), &p, curl);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        // The name comes from the kind that was recognised, not from the text sent, so "?nvalue=7"
        // is reported as "nval 7".
        std::string s = parameter_list[p[i].parameter];
        if (p[i].value.type == TVT_NUM)
            s += " " + std::to_string(p[i].value.num);
        else
            s += " '" + std::string(p[i].value.str) + "'";
        out.push_back(s);
    }
    if (n == 0) {
        EXPECT_EQ(p, nullptr) << text;
    }
    free_request_parameters(p, n);
    return out;
}

// Owns the handle for one test, so it is released however the test is left.
struct Curl {
    CURL* h = curl_easy_init();
    ~Curl() { curl_easy_cleanup(h); }
};

using V = std::vector<std::string>;

TEST(WsParams, Grammar) {
    // Numbers outside the range of int are expected to stop at its limits: 99999999999 gives
    // INT_MAX and -99999999999 gives INT_MIN.
    const std::string imax = std::to_string(INT_MAX), imin = std::to_string(INT_MIN);
    // Numeric kinds split at commas and brackets into one item per number and give nothing where
    // no number is found. Text kinds keep such characters, and an empty text still counts as an
    // item.
    const struct {
        // A space ends the parameters, so the alid in the header line after "HTTP/1.1" must not be
        // taken up. In texts only complete escapes are decoded: "%41%2" becomes "A%2", and a plus
        // sign stays a plus sign.
        const char* text;
        V items;
    } cases[] = {
        {"?devid=[1,2]&alid=5", {"devid 1", "devid 2", "alid 5"}},
        {"?devid=12abc", {"devid 12"}},
        {"?devid=abc", {}},
        {"?text=a%20b+c", {"text 'a b+c'"}},
        {"?optid=NAME&optval=5&", {"optid 'NAME'", "optval '5'"}},
        {"?nval=", {}},
        {"?nvalue=7", {"nval 7"}},
        {" ?devid=1", {}},
        {"/?devid=1", {}},
        {"=devid=1", {}},
        {"", {}},
        {"etcf?alid=4", {"alid 4"}},
        {"?devid=[3,7,9]", {"devid 3", "devid 7", "devid 9"}},
        {"?devid=3,7,9", {"devid 3", "devid 7", "devid 9"}},
        {"?devid=3&devid=7&devid=9", {"devid 3", "devid 7", "devid 9"}},
        {"?devid=1,2 HTTP/1.1\r\nHost: x&alid=3", {"devid 1", "devid 2"}},
        {"?&&alid4&bogus=1&alid=2&", {"alid 2"}},
        {"?devidXY=4", {"devid 4"}},
        {"?optval=a=b", {"optval 'a=b'"}},
        {"?text=[a,b]", {"text '[a,b]'"}},
        {"?text=", {"text ''"}},
        {"?crstr=%41%2", {"crstr 'A%2'"}},
        {"?daddr=%zz%0A", {"daddr '%zz\n'"}},
        {"?devid=-5,+6,,7]8", {"devid -5", "devid 6", "devid 7", "devid 8"}},
        {"?devid=1]&alid=[", {"devid 1"}},
        {"?mgid=99999999999&mgsset=-99999999999", {"mgid " + imax, "mgsset " + imin}},
        {"?apid=1&apval=2&crtyp=3&idstr=x&mgsset=4",
         {"apid 1", "apval 2", "crtyp 3", "idstr 'x'", "mgsset 4"}},
    };
    Curl c;
    for (const auto& t : cases)
        EXPECT_EQ(parse(t.text, c.h), t.items) << t.text;
    /* Without a decoding handle texts stay as sent. */
    EXPECT_EQ(parse("?text=a%20b", nullptr), V{"text 'a%20b'"});
}

TEST(WsParams, RefusesBadArguments) {
    T_req_param* p = nullptr;
    EXPECT_EQ(parse_request_parameters(nullptr, &p, nullptr), -1);
    EXPECT_EQ(parse_request_parameters("?alid=1", nullptr, nullptr), -1);
    // A pointer that is already set is refused and left alone, so a caller can't lose a list it
    // still holds.
    T_req_param held{};
    p = &held;
    EXPECT_EQ(parse_request_parameters("?alid=1", &p, nullptr), -1);
    EXPECT_EQ(p, &held);
}

/* 5,000 identifiers as one list and as as many pieces: every one, in order. */
TEST(WsParams, FiveThousandDevids) {
    // The closing "]" and the trailing "&" must not add an item of their own, which is why the
    // count below is exactly 5000.
    std::string list = "?devid=[", pieces = "?";
    for (int i = 0; i < 5000; i++) {
        list += std::to_string(i * 13) + (i < 4999 ? "," : "]");
        pieces += "devid=" + std::to_string(i * 13) + "&";
    }
    for (const std::string* text : {&list, &pieces}) {
        T_req_param* p = nullptr;
        // This has to be an assertion that stops the test, since the loop reads p up to index
        // 4999.
        ASSERT_EQ(parse_request_parameters(text->c_str(), &p, nullptr), 5000);
        for (int i = 0; i < 5000; i++) {
            ASSERT_EQ(p[i].parameter, RP_DEVICE_ID);
            ASSERT_EQ(p[i].value.type, TVT_NUM);
            ASSERT_EQ(p[i].value.num, i * 13);
        }
        free_request_parameters(p, 5000);
    }
}

TEST(WsParams, LookupByKindWithinCount) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters("?alid=1&devid=2&nval=3&devid=4", &p, nullptr);
    ASSERT_EQ(n, 4);
    // The kind occurs at indexes 1 and 3, and the first one is returned.
    EXPECT_EQ(get_ws_parameter(p, n, RP_DEVICE_ID), &p[1]);
    EXPECT_EQ(get_ws_parameter(p, n, RP_NUMVAL), &p[2]);
    // The nval item sits at index 2, just past a count of 2, so it must not be found although the
    // array holds it.
    EXPECT_EQ(get_ws_parameter(p, 2, RP_NUMVAL), nullptr);
    EXPECT_EQ(get_ws_parameter(p, n, RP_STRVAL), nullptr);
    EXPECT_EQ(get_ws_parameter(nullptr, 3, RP_ALERT_ID), nullptr);
    free_request_parameters(p, n);
}

TEST(WsParams, ConfigWriteTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, ""},
        {-1, "Invalid parameter provided / unable to process."},
        {-4, "Requested parameter does not exist."},
        {-7, "Unable to write config file."},
        {-11, "Internal error (non-user option level requested)."},
        {-13, "Option value string too long."},
        {-22, "Invalid data type provided (unable to convert)."},
        {-25, "Invalid file path."},
        {-2, ""},
        {5, ""},
    };
    // Codes without a text, such as -2 and 5, give an empty string and not null, in both forms.
    for (const auto& t : cases) {
        char* plain = get_errdesc_configwrite(t.code, 0);
        EXPECT_STREQ(plain, t.text);
        // The caller owns the returned text in both forms and gives it back through quvlib_free.
        quvlib_free(plain, nullptr);
        char* js = get_errdesc_configwrite(t.code, 1);
        json_object* doc = json_tokener_parse(js);
        // These three are borrowed from doc, so the single put of doc below releases them too.
        json_object *res = nullptr, *code = nullptr, *desc = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(doc, "operation_result", &res)) << js;
        ASSERT_TRUE(json_object_object_get_ex(res, "Code", &code));
        ASSERT_TRUE(json_object_object_get_ex(res, "Description", &desc));
        EXPECT_EQ(json_object_get_int(code), t.code);
        EXPECT_STREQ(json_object_get_string(desc), t.text);
        json_object_put(doc);
        quvlib_free(js, nullptr);
    }
}

} // namespace
