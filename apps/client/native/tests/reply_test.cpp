// Message lists rendered straight to JSON text must read exactly as the document form would.
#include <gtest/gtest.h>

#include "app/json_text.h"
#include "test_support.h"

namespace lumafern {
namespace {

// Compares JSON text written straight into a string with what the JSON library dumps for the same
// value. The string writer is checked first, one awkward input at a time. Whole message lists then
// go from rows in the database through the backend's commands to text, which is parsed and dumped
// again and must come back byte for byte.
TEST(JsonText, StringsMatchTheJsonLibrary) {
  // The explicit length 8 keeps the NUL and the bytes after it. The last entry stops two bytes
  // into a three-byte UTF-8 sequence.
  const std::string cases[] = {"",
                               "plain",
                               "quote \" and \\ backslash",
                               "\b\f\n\r\t",
                               "\x01\x1f\x7f",
                               "é 😀 中文",
                               std::string("nul\0byte", 8),
                               "bad \xff\xfe utf-8",
                               "cut \xe2\x82"};
  for (const auto& text : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
}

class RenderedLists : public testing::BackendFixture {};

TEST_F(RenderedLists, MessageListTextEqualsTheDocumentDump) {
  backend_->state.with_db([](db::Database& db) {
    db.conn().exec(
        "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
        "timestamp, encrypted, edited, edited_at, delivered, expires_at) VALUES "
        "('01A', 'a', 'A\"l', 'b', 'line\nnext', -5, 1, 1, 99, 3, 1700000000000),"
        "('01B', 'b', '', 'a', CAST(X'61FF62' AS TEXT), 9007199254740993, 0, 0, 0, 0, 0)");
  });
  for (const char* cmd : {"db_get_all_messages", "db_get_messages_since"}) {
    Json args = {{"lastId", ""}};
    std::string text = backend_->call(cmd, args).dump();
    Json doc = Json::parse(text);
    ASSERT_EQ(doc.size(), 2u);
    // Values are checked separately below, because a wrong value would survive this round trip
    // unnoticed.
    EXPECT_EQ(text, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(doc[0]["encrypted"], true);
    EXPECT_EQ(doc[0]["deliveryStatus"], 3);
    EXPECT_EQ(doc[0]["timestamp"], -5);
    // This is 2^53 + 1, which a double would round to 9007199254740992, so the number must stay an
    // integer all the way.
    EXPECT_EQ(doc[1]["timestamp"], 9007199254740993);
    EXPECT_EQ(doc[1]["body"],
              "a\xef\xbf\xbd"
              "b");
  }
}

}  // namespace
}  // namespace lumafern
