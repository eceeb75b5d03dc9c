/* json_result_test.cpp -- the JSON operation result: exact pretty text,
 * member order, concatenated descriptions, and answers that stay valid JSON
 * when the caller's buffer is small. */
#include <gtest/gtest.h>
#include <json.h>

#include <cstring>
#include <string>

#include "json_result.h"
#include "mem.h"

/* The parsed "operation_result" member of an answer; NULL when the text is not JSON. */
static json_object* parsed_result(const char* text, json_object** doc) {
    *doc = json_tokener_parse(text);
    json_object* res = nullptr;
    // When parsing fails, both *doc and the result stay NULL. Otherwise the result is borrowed
    // from the document and is valid only until the caller releases *doc.
    if (*doc)
        json_object_object_get_ex(*doc, "operation_result", &res);
    return res;
}

static std::string member_string(json_object* obj, const char* name) {
    json_object* m = nullptr;
    if (!json_object_object_get_ex(obj, name, &m))
        return "(missing)";
    // json-c turns a number into its text here, which is why the tests compare Code with strings
    // such as "-7". The text belongs to the object and is copied into the returned string.
    return json_object_get_string(m);
}

TEST(JsonResult, ObjectText) {
    char* text = get_json_oper_result(-15, nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\n  \"Code\":-15,\n  \"Description\":\"\"\n}");
    quvlib_free(text, nullptr);

    json_object* obj = nullptr;
    // With a place for the object, the function returns NULL and hands over the object instead of
    // text. The caller then owns it and releases it with json_object_put, not with quvlib_free.
    EXPECT_EQ(get_json_oper_result(3, "three", &obj), nullptr);
    ASSERT_NE(obj, nullptr);
    // json-c iterates in the order in which members were added, so this pins Code before
    // Description.
    json_object_iterator it = json_object_iter_begin(obj);
    EXPECT_STREQ(json_object_iter_peek_name(&it), "Code");
    json_object_iter_next(&it);
    EXPECT_STREQ(json_object_iter_peek_name(&it), "Description");
    EXPECT_EQ(member_string(obj, "Description"), "three");
    json_object_put(obj);
}

TEST(JsonResult, AnswerDocument) {
    char* text = get_json_oper_result_string(0, "success", nullptr, 0, nullptr);
    EXPECT_STREQ(text,
                 "{\n  \"operation_result\":{\n    \"Code\":0,\n    \"Description\":\"success\"\n"
                 "  }\n}");
    quvlib_free(text, nullptr);

    // Message and extra text are joined with nothing between them, so a blank has to come with one
    // of them, as in "Device ". NULL counts as empty on either side.
    const struct {
        const char *msg, *extra, *want;
    } cases[] = {
        {"Device ", "deleted", "Device deleted"},
        {nullptr, "only extra", "only extra"},
        {"only message", nullptr, "only message"},
        {nullptr, nullptr, ""},
        {"quote \" and\nnewline", " \\ end", "quote \" and\nnewline \\ end"},
    };
    for (const auto& c : cases) {
        text = get_json_oper_result_string(-7, c.msg, nullptr, 0, c.extra);
        json_object* doc;
        json_object* res = parsed_result(text, &doc);
        ASSERT_NE(res, nullptr) << text;
        EXPECT_EQ(member_string(res, "Description"), c.want);
        EXPECT_EQ(member_string(res, "Code"), "-7");
        json_object_put(doc);
        quvlib_free(text, nullptr);
    }
}

TEST(JsonResult, BufferGivenOrNot) {
    char buff[512];
    memset(buff, '#', sizeof buff);
    char* text = get_json_oper_result_string(1, "x", buff, 0, nullptr);
    EXPECT_NE(text, buff) << "buflen 0: a new text";
    EXPECT_EQ(buff[0], '#');
    quvlib_free(text, nullptr);

    text = get_json_oper_result_string(1, "x", buff, sizeof buff, nullptr);
    // The answer is the caller's buffer itself, so there is nothing to free on this path.
    EXPECT_EQ(text, buff);
    json_object* doc;
    EXPECT_NE(parsed_result(buff, &doc), nullptr);
    json_object_put(doc);
}

/* A document longer than the buffer keeps its shape: the description is cut,
 * never the JSON, and never inside a UTF-8 character. */
TEST(JsonResult, SmallBufferStillHoldsValidJson) {
    // The text mixes lengths on purpose: a quote takes two characters once escaped in JSON, the
    // e-acute two bytes and the check mark three, so the cut falls at awkward places as the buffer
    // grows.
    const std::string desc = "Profile \"main\" refused: caf\xc3\xa9 \xe2\x9c\x93 "
                             "and a long tail of reasons, one after another, until it is long";
    char* full = get_json_oper_result_string(-12, desc.c_str(), nullptr, 0, nullptr);
    const size_t full_len = strlen(full);
    quvlib_free(full, nullptr);
    char* empty = get_json_oper_result_string(-12, "", nullptr, 0, nullptr);
    // The length with an empty description is the least that a valid answer needs, not counting
    // the terminator.
    const size_t min_len = strlen(empty);
    quvlib_free(empty, nullptr);

    // Runs through every size from the smallest that holds an empty description to the one that
    // holds the whole text, terminator included.
    for (size_t buflen = min_len + 1; buflen <= full_len + 1; buflen++) {
        SCOPED_TRACE(buflen);
        std::string buff(buflen + 8, '#');
        char* text = get_json_oper_result_string(-12, desc.c_str(), buff.data(), buflen, nullptr);
        ASSERT_EQ(text, buff.data());
        EXPECT_LT(strlen(text), buflen);
        EXPECT_EQ(buff[buflen], '#') << "nothing written beyond the buffer";
        json_object* doc;
        json_object* res = parsed_result(text, &doc);
        ASSERT_NE(res, nullptr) << text;
        EXPECT_EQ(member_string(res, "Code"), "-12");
        std::string got = member_string(res, "Description");
        // The decoded description has to be the beginning of the original, so a half-written
        // escape or an added character would fail.
        EXPECT_EQ(desc.compare(0, got.size(), got), 0) << "a prefix: " << got;
        if (buflen == full_len + 1) {
            EXPECT_EQ(got, desc);
        }
        if (got.size() < desc.size()) {
            // Bytes inside a UTF-8 character have 10 as their top bits: 0xa9 & 0xC0 is 0x80, while
            // the leading 0xc3 gives 0xC0. The first byte left out must therefore not be of that
            // kind.
            EXPECT_NE((unsigned char)desc[got.size()] & 0xC0, 0x80) << "cut at a character start";
        }
        json_object_put(doc);
    }

    /* Too small for even the empty description: no text that is not JSON. */
    std::string tiny(min_len + 8, '#');
    // min_len itself is one byte short, because the terminator needs room too. Even one byte is
    // enough to leave an empty string behind.
    for (unsigned buflen : {1u, 16u, (unsigned)min_len}) {
        EXPECT_EQ(get_json_oper_result_string(-12, desc.c_str(), tiny.data(), buflen, nullptr),
                  nullptr)
            << buflen;
        EXPECT_EQ(tiny[0], '\0');
        EXPECT_EQ(tiny[buflen], '#');
    }
}
