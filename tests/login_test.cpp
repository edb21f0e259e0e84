// POST /login over real sockets: where the fields come from, their precedence,
// their decoding, and the exact comparison of the credentials.
#include "service_fixture.hpp"

namespace latchkey::testing {
namespace {

// Adds nothing to ServiceTest. The separate class only gives these tests a suite name of their
// own.
class LoginTest : public ServiceTest {};

// Builds a multipart body around the fixed boundary XyZ, which must match the boundary in the
// Content-Type the cases send. Values go in raw, so one that held a line starting with --XyZ would
// end its part early. An empty fileContent means no file part, so an empty file cannot be
// expressed.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& fileContent = "") {
  std::string b;
  for (auto& [name, value] : fields)
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  // The file part reuses the name "password" on purpose. A parser that took file parts for fields
  // would see a password here, which the "only a file carries the password" case rules out.
  if (!fileContent.empty())
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"password\"; filename=\"p.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n" +
         fileContent + "\r\n";
  // The final delimiter carries two extra dashes. The last case of the table writes its body by
  // hand to leave it off, and expects 401.
  return b + "--XyZ--\r\n";
}

TEST_F(LoginTest, IssuesAPairForTheRightCredentials) {
  // In this encoding a plus stands for a blank, so the password that reaches the comparison is
  // "s3cret pass".
  auto r = post("/login", "application/x-www-form-urlencoded", "username=jon&password=s3cret+pass");
  // ASSERT rather than EXPECT, because the token pair is taken from this body next.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  TokenPair pair = pairOf(r);
  // Compares the whole text, so the order of the two members and the lack of blanks are part of
  // the contract, not just the JSON values.
  EXPECT_EQ(r.body, R"({"access_token":")" + pair.access_token + R"(","refresh_token":")" +
                        pair.refresh_token + R"("})");
  EXPECT_EQ(claimsOf(pair.access_token), accessClaims(kNow));
  EXPECT_EQ(claimsOf(pair.refresh_token), refreshClaims(kNow));
  // Equal claims and key give byte-identical pairs.
  EXPECT_EQ(login().access_token, pair.access_token);

  auto pretty = post("/login?pretty", "application/x-www-form-urlencoded",
                     "username=jon&password=s3cret+pass");
  // Rebuilt from the tokens of the first reply, so this also needs the second login to give the
  // same pair. The indent is two blanks and no line feed follows the closing brace.
  EXPECT_EQ(pretty.body, "{\n  \"access_token\": \"" + pair.access_token +
                             "\",\n  \"refresh_token\": \"" + pair.refresh_token + "\"\n}");
}

// One request and the status it must get. The name serves only to tell the cases apart in a
// failure message.
struct Case {
  const char* name;
  std::string target;
  std::string contentType;
  std::string body;
  int status;
};

// The cases together fix the precedence. A urlencoded body beats the query, so username=bob in the
// query and jon in the body gives 200. The query beats a multipart body, so the same two names
// give 401 there, and multipart only supplies what the query lacks.
TEST_F(LoginTest, FieldSourcesAndDecoding) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string mp = "multipart/form-data; boundary=XyZ";
  const Case cases[] = {
      {"query string only", "/login?username=jon&password=s3cret+pass", "", "", 200},
      {"query with escapes", "/login?username=%6Aon&password=s3cret%20pass", "", "", 200},
      {"semicolon separator", "/login", form, "username=jon;password=s3cret+pass", 200},
      {"user name Jon", "/login", form, "username=Jon&password=s3cret+pass", 401},
      {"blank before", "/login", form, "username=+jon&password=s3cret+pass", 401},
      {"blank after", "/login", form, "username=jon+&password=s3cret+pass", 401},
      {"wrong password", "/login", form, "username=jon&password=s3cret", 401},
      // Names are compared whole: one that shares only the start of a name is another field.
      {"names that begin with the wanted ones", "/login", form,
       "usernames=jon&passwords=s3cret+pass", 401},
      {"names that the wanted ones begin with", "/login", form, "user=jon&pass=s3cret+pass", 401},
      {"password with a raw plus", "/login", form, "username=jon&password=s3cret%2Bpass", 401},
      {"body wins over query", "/login?username=bob", form, "username=jon&password=s3cret+pass",
       200},
      {"first of repeated names", "/login", form, "username=jon&username=bob&password=s3cret+pass",
       200},
      {"first of repeated names, other order", "/login", form,
       "username=bob&username=jon&password=s3cret+pass", 401},
      {"media type in capitals", "/login", " Application/X-WWW-Form-URLEncoded ; charset=utf-8",
       "username=jon&password=s3cret+pass", 200},
      {"JSON body", "/login", "application/json", R"({"username":"jon","password":"s3cret pass"})",
       401},
      {"no fields", "/login", "", "", 401},
      {"malformed escape drops its pair only", "/login", form,
       "x=%zz&username=jon&password=s3cret+pass", 200},
      {"multipart", "/login", mp, multipart({{"username", "jon"}, {"password", "s3cret pass"}}),
       200},
      {"multipart with a file part", "/login", mp,
       multipart({{"username", "jon"}, {"password", "s3cret pass"}}, "not a field"), 200},
      {"only a file carries the password", "/login", mp,
       multipart({{"username", "jon"}}, "s3cret pass"), 401},
      {"query wins over multipart", "/login?username=bob", mp,
       multipart({{"username", "jon"}, {"password", "s3cret pass"}}), 401},
      {"query fills what multipart lacks", "/login?username=jon", mp,
       multipart({{"password", "s3cret pass"}}), 200},
      {"malformed query keeps multipart unread", "/login?x=%zz", mp,
       multipart({{"username", "jon"}, {"password", "s3cret pass"}}), 401},
      {"multipart without boundary", "/login", "multipart/form-data",
       multipart({{"username", "jon"}, {"password", "s3cret pass"}}), 401},
      {"multipart without close delimiter", "/login", mp,
       "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\njon\r\n", 401},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so this names the case that a failure belongs to.
    SCOPED_TRACE(c.name);
    auto r = post(c.target, c.contentType, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A wrong name, a wrong password, missing fields and an unreadable body must all give this
    // same text, so the reply does not tell the caller which it was.
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"message":"Unauthorized"})");
    }
  }
}

TEST_F(LoginTest, UrlEncodedBodySizeLimit) {
  // The credentials stand before the padding, so a server that read only the first part of an
  // oversized body would still find them and answer 200 below.
  const std::string creds = "username=jon&password=s3cret+pass&pad=";
  const std::size_t limit = 10 * 1024 * 1024;
  // The padding fills the body to exactly the limit: creds has 38 bytes, so 10485760 - 38 =
  // 10485722 letters follow.
  auto fits = post("/login", "application/x-www-form-urlencoded",
                   creds + std::string(limit - creds.size(), 'a'));
  EXPECT_EQ(fits.status, 200);
  auto over = post("/login", "application/x-www-form-urlencoded",
                   creds + std::string(limit - creds.size() + 1, 'a'));
  // One byte more and the login fails as if no fields had been sent: the status is 401, not 413.
  EXPECT_EQ(over.status, 401);
}

}  // namespace
}  // namespace latchkey::testing
