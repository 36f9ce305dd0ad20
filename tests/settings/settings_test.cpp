// Shared settings tests: environment, .env, defaults and types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "runtime/text.hpp"
#include "shared/settings/config.hpp"

namespace fs = std::filesystem;
using namespace ostrelle::shared;

namespace {

// A temporary directory holding an optional .env file.
class DotenvFile {
public:
    // The process id in the name keeps parallel test processes apart. The directory is created but
    // no .env yet, so path() may name a file that doesn't exist.
    DotenvFile() : dir_(fs::temp_directory_path() / fmt::format("settings-test-{}", ::getpid())) {
        fs::create_directories(dir_);
    }
    ~DotenvFile() { fs::remove_all(dir_); }
    fs::path write(std::string_view content) const {
        // Each write replaces the earlier content. Binary mode keeps the bytes as given, and the
        // temporary stream closes at the end of the statement, so the file is complete before its
        // path is returned.
        std::ofstream(path(), std::ios::binary) << content;
        return path();
    }
    fs::path path() const { return dir_ / ".env"; }

private:
    fs::path dir_;
};

}  // namespace

TEST(Settings, DefaultsWhenNothingIsGiven) {
    // An empty environment and an absent file: a missing .env is not an error and simply leaves
    // the defaults.
    const Settings s = read_settings({}, "/nonexistent/.env");
    EXPECT_EQ(s.ws_url, "wss://ostrelle.example.com/ws/agent");
    EXPECT_EQ(s.projects_api_url, "https://ostrelle.example.com");
    EXPECT_EQ(s.requirements_api_url, "https://requirements.ostrelle.example.com");
    EXPECT_EQ(s.signnow_api_base_url, "https://api.signnow.com");
    EXPECT_EQ(s.database_url, "postgresql://localhost:5432/ostrelle");
    EXPECT_EQ(s.requirements_database_url, "postgresql://localhost:5432/db_requirement");
    EXPECT_EQ(s.sentry_org_slug, "sentry");
    EXPECT_EQ(s.intake_upload_dir, "/opt/ostrelle/uploads/intake");
    // Checks only the form of the default, 40 lower-case hexadecimal digits, not its value.
    EXPECT_EQ(s.signnow_template_id.size(), 40u);
    EXPECT_EQ(s.signnow_template_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.agent_api_key, "");
    EXPECT_EQ(s.sentry_dsn, "");
    // The field is a variant whose default is the integer 0; std::get would throw if it held text
    // instead.
    EXPECT_EQ(std::get<std::int64_t>(s.freelancer_user_id), 0);
    EXPECT_EQ(settings_keys().size(), 25u);
}

TEST(Settings, SourcesTakePrecedenceInOrderAndMatchWithoutCase) {
    DotenvFile dotenv;
    const auto path = dotenv.write(
        "WS_URL=wss://from-dotenv/ws/agent\n"
        "agent_api_key=dotenv-key\n"
        "Sentry_Dsn=https://k@dotenv/1\n"
        "OTHER_PROGRAM_SETTING=ignored\n");
    // The environment is passed in as pairs, so the real one has no influence. UNRELATED here and
    // OTHER_PROGRAM_SETTING in the file match no setting and must be ignored.
    const Settings s = read_settings({{"ws_url", "wss://from-env/ws/agent"}, {"SENTRY_DSN", ""}, {"UNRELATED", "x"}},
                                     path);
    EXPECT_EQ(s.ws_url, "wss://from-env/ws/agent");  // lower-case environment name wins over .env
    EXPECT_EQ(s.agent_api_key, "dotenv-key");       // .env fills what the environment lacks
    EXPECT_EQ(s.sentry_dsn, "");                    // an empty environment value counts
    EXPECT_EQ(s.sentry_org_slug, "sentry");         // default for what neither gives
}

TEST(Settings, UserIdStaysTextWhenGiven) {
    DotenvFile dotenv;
    // A given value is kept as the string "12345", not turned into a number. No .env has been
    // written at this point, so it can come only from the environment.
    EXPECT_EQ(std::get<std::string>(read_settings({{"FREELANCER_USER_ID", "12345"}}, dotenv.path()).freelancer_user_id),
              "12345");
    const auto path = dotenv.write("FREELANCER_USER_ID=\n");
    // An empty value still counts as given: the result is empty text, not the default integer 0.
    EXPECT_EQ(std::get<std::string>(read_settings({}, path).freelancer_user_id), "");
}

TEST(Settings, DotenvSyntax) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // Quotes decide how a value is read: \n becomes a line break within double quotes and stays as
    // two characters within single ones. Outside quotes a # starts a comment only after a space,
    // so "value # comment" gives "value" while "a#b" stays whole.
    const std::vector<Case> cases = {
        {"WS_URL=plain", "plain"},
        {"  WS_URL = spaced  ", "spaced"},
        {"export WS_URL=exported", "exported"},
        {"WS_URL=\"double # not a comment\"", "double # not a comment"},
        {"WS_URL='single \\n raw'", "single \\n raw"},
        {"WS_URL=\"line\\nbreak\"", "line\nbreak"},
        {"WS_URL=value # comment", "value"},
        {"WS_URL=a#b", "a#b"},
        {"WS_URL=", ""},
        {"WS_URL=caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
    };
    DotenvFile dotenv;
    for (const auto& c : cases) {
        // The comment, the blank line and the line without "=" come first in each case, so they
        // must be skipped without stopping the read.
        const auto path = dotenv.write("# leading comment\n\nnot a setting line\n" + c.line + "\n");
        EXPECT_EQ(read_settings({}, path).ws_url, c.expected) << c.line;
    }
}

TEST(Settings, InvalidUtf8DotenvFailsNamingTheFile) {
    DotenvFile dotenv;
    // The bytes FF and FE can't occur in UTF-8. They sit in the second setting, so one bad value
    // fails the whole file even though WS_URL is well formed.
    const auto path = dotenv.write("WS_URL=wss://x\nAGENT_API_KEY=\xFF\xFE\n");
    try {
        read_settings({}, path);
        FAIL() << "a non-UTF-8 .env must fail";
    } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
    }
}

TEST(Settings, BidConstants) {
    EXPECT_EQ(BID_PERIOD_DAYS, 1);
    // Counts code points, not bytes: each curly apostrophe or long dash is one code point but
    // three bytes in UTF-8, so size() would give more.
    EXPECT_EQ(ostrelle::text::code_point_count(BID_INTRO), 218u);
    EXPECT_TRUE(BID_INTRO.starts_with("Hi, I\u2019m Orvisa \u2014 I\u2019ve spent 20+ years"));
    EXPECT_TRUE(BID_INTRO.ends_with("pick the right tool for the job."));
    EXPECT_EQ(std::count(BID_CLOSING.begin(), BID_CLOSING.end(), '\n'), 2);
    EXPECT_TRUE(BID_CLOSING.ends_with("\n\u2014 Orvisa"));
}
