// Error records: texts, nesting, the duty to log a dropped failure exactly once, ErrorState's
// transitions on an injected clock, and the system error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>

#include "diag/ErrInfo.h"
#include "diag/IEnvironment.h"
#include "diag/SysErrors.h"
#include "support/log_capture.h"

namespace {

using test_support::LogCapture;

// Watches the process log, where dropped records go. Each test tags its records with a text of
// its own and, to see that nothing more arrives, ends with a marker record and waits for it:
// the log writes in order, so whatever was logged before the marker has been seen then.
class ProcessLogTest : public ::testing::Test {
protected:
    ProcessLogTest() : capture(Environment()->DebugLog()) {}

    // Logs a marker that contains part and waits for it; records arrive in order, so every earlier
    // match has been seen by then. The marker is subtracted: one dropped record plus the marker
    // gives 2, and the call returns 1. An earlier marker for the same part would be counted too.
    size_t CountAfterMarker(const std::wstring& part) {
        const std::wstring marker = L"marker " + part;
        capture.Log()->LogRecord(marker);
        EXPECT_TRUE(capture.WaitForMatching(marker));
        return capture.Matching(part).size() - 1;  // the marker contains part too
    }

    LogCapture capture;
};

// The record is made inside Failing, so its location names Failing, and it is left loggable:
// whoever drops it makes it log.
ErrInfo Failing(const wchar_t* text) { return MAKE_ERR_INFO().StrError(text); }

TEST_F(ProcessLogTest, DroppedFailureLogsItselfOnceWithItsLocation) {
    { ErrInfo err = Failing(L"dropped-once"); }
    EXPECT_EQ(CountAfterMarker(L"dropped-once"), 1u);
    const auto lines = capture.Matching(L"ErrStr=dropped-once");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(L" Method=Failing File="), std::wstring::npos) << "the making function's bare name";
    EXPECT_NE(lines[0].find(L"errinfo_test.cpp Line="), std::wstring::npos);
}

TEST_F(ProcessLogTest, CopiesShareOneDutyToLog) {
    {
        ErrInfo first = Failing(L"copied-kept-first");
        ErrInfo copy(first);
        ErrInfo assigned;
        assigned = copy;
        // The duty to log moves to the newest copy: first and copy turn silent while assigned
        // keeps it, and text added through copy shows in all three.
        EXPECT_TRUE(first.IsSilent());
        EXPECT_TRUE(copy.IsSilent());
        EXPECT_FALSE(assigned.IsSilent());
        copy.AddError(L"seen by all copies");
        EXPECT_EQ(first.GetErrorStr(), assigned.GetErrorStr());
    }
    {
        // Made on the heap so that the copy inside dies first and logs; deleting outer afterwards
        // must not log a second time.
        auto* outer = new ErrInfo(Failing(L"copied-destroyed-last"));
        { ErrInfo inner(*outer); }  // the copy dies first and logs
        delete outer;
    }
    EXPECT_EQ(CountAfterMarker(L"copied-kept-first"), 1u);
    EXPECT_EQ(CountAfterMarker(L"copied-destroyed-last"), 1u);
}

TEST_F(ProcessLogTest, SilentRecordsAndTheirNestedOnesNeverLog) {
    {
        ErrInfo ok = MAKE_ERR_INFO().SetErrorDirect();
        EXPECT_TRUE(ok.IsOk());
        ErrInfo outer = Failing(L"silent-outer");
        outer += Failing(L"silent-nested");
        // Silencing the outer record silences its nested one as well.
        outer.Silent();
    }
    EXPECT_EQ(CountAfterMarker(L"silent-"), 0u);
}

TEST_F(ProcessLogTest, CombinedRecordStaysLoggable) {
    {
        ErrInfo ok = MAKE_ERR_INFO();
        // Adding a failure to a success turns it into a failure that logs.
        ok += Failing(L"combined-into-success");
        EXPECT_FALSE(ok.IsOk());
        ErrInfo err = Failing(L"combined-outer");
        err += Failing(L"combined-nested");
        std::list<std::wstring> texts;
        // The list holds the record's own text first, then the nested one's.
        EXPECT_EQ(err.GetErrorsStrList(texts), 2u);
        EXPECT_EQ(texts, (std::list<std::wstring>{L"combined-outer", L"combined-nested"}));
    }
    EXPECT_EQ(CountAfterMarker(L"combined-into-success"), 1u);
    // The text of a record leaves its nested errors out; each of them logs its own text.
    EXPECT_EQ(CountAfterMarker(L"combined-outer"), 1u);
    EXPECT_EQ(CountAfterMarker(L"combined-nested"), 1u);
}

TEST(ErrInfo, TextsByKind) {
    struct Case {
        const char* name;
        ErrInfo err;
        std::wstring shortText;
    };
    ErrInfo empty = MAKE_ERR_INFO();
    empty.StrError(L"");
    // 0x80004005 is shown in decimal and in hex as 2147500037/80004005h, and 42 as 42/2Ah.
    Case cases[] = {
        {"string", MAKE_ERR_INFO().StrError("a text"), L" ErrStr=a text"},
        {"empty string", empty, L""},
        {"hres", MAKE_ERR_INFO().HResError(0x80004005u, L"failed"), L" ErrType=2 ErrCode=2147500037/80004005h ErrStr=failed"},
        {"custom", MAKE_ERR_INFO().GenericError(42, std::string("own code")), L" ErrType=6 ErrCode=42/2Ah ErrStr=own code"},
        {"utf-8", MAKE_ERR_INFO().StrError("caf\xC3\xA9"), L" ErrStr=caf\u00E9"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.err.IsOk());
        EXPECT_EQ(c.err.GetErrorTextShort(), c.shortText);
        // The full text starts with the short text, followed by the making function's name (here
        // gtest's TestBody) and the file.
        EXPECT_EQ(c.err.GetErrorText().rfind(c.shortText + L" Method=TestBody File=", 0), 0u);
        // The records in cases are copies and so hold the duty to log; silencing them keeps this
        // test from logging.
        c.err.Silent();
    }

    ErrInfo api = MAKE_ERR_INFO().ApiError(111, "connect");
    // An API error puts the system text of its code in parentheses, between the code and ErrStr.
    EXPECT_EQ(api.GetErrorTextShort(), L" ErrType=1 ErrCode=111/6Fh (" + os::SystemErrCodeTextW(111) + L") ErrStr=connect");
    ErrInfo zero = MAKE_ERR_INFO().ApiError(0, L"");
    // Code 0 still gets a text, starting with "0: ".
    EXPECT_EQ(zero.GetErrorTextShort().rfind(L" ErrType=1 ErrCode=0/0h (0: ", 0), 0u);
    errno = ENOENT;
    ErrInfo last = MAKE_ERR_INFO().ApiLastError(L"open");
    EXPECT_EQ(last.GetErrorCode(), static_cast<uint32_t>(ENOENT));
    api.Silent();
    zero.Silent();
    last.Silent();

    ErrInfo ok = MAKE_ERR_INFO();
    std::list<std::wstring> texts{L"stale"};
    // A success empties the list, dropping "stale", and returns 0.
    EXPECT_EQ(ok.GetErrorsStrList(texts), 0u);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(ok.GetErrorText(), L"");
}

TEST(ErrInfo, AddErrorAppendsLinesAndKeepsTheKind) {
    ErrInfo err = MAKE_ERR_INFO();
    // AddError turns a success into a text failure, and a second call adds a line after the log's
    // newline.
    err.AddError("first");
    EXPECT_EQ(err.GetErrorType(), EIT_STRING);
    EXPECT_EQ(err.GetErrorStr(), L"first");
    err.AddError(L"second");
    EXPECT_EQ(err.GetErrorStr(), L"first" + Environment()->DebugLog()->GetNl() + L"second");

    ErrInfo api = MAKE_ERR_INFO().ApiError(13, L"open");
    api.AddError(L"while reading settings");
    EXPECT_EQ(api.GetErrorType(), EIT_API);
    EXPECT_EQ(api.GetErrorCode(), 13u);
    err.Silent();
    api.Silent();
    // An exception made from the record carries its full text.
    EXPECT_STREQ(ErrException(api).what(), ErrException(api.GetErrorText()).what());
}

// The cause a caller acts on: set on the record, found in a nested one, or read from a system
// error code; and one line of text for it.
TEST(ErrInfo, CauseAndReasonText) {
    // Text alone means Internal; EADDRINUSE and EACCES mean PortInUse, and other system codes mean
    // NetworkError. A cause set on a nested record is found, but one set on the outer record wins.
    const struct {
        const char* name;
        ErrInfo err;
        ErrCause cause;
    } cases[] = {
        {"success", MAKE_ERR_INFO(), ErrCause::None},
        {"text only", MAKE_ERR_INFO().StrError("x"), ErrCause::Internal},
        {"set", MAKE_ERR_INFO().StrError("x").SetCause(ErrCause::NoAnswer), ErrCause::NoAnswer},
        {"taken port", MAKE_ERR_INFO().ApiError(EADDRINUSE, "bind"), ErrCause::PortInUse},
        {"privileged port", MAKE_ERR_INFO().ApiError(EACCES, "bind"), ErrCause::PortInUse},
        {"other system error", MAKE_ERR_INFO().ApiError(ENETUNREACH, "send"), ErrCause::NetworkError},
        {"nested set", MAKE_ERR_INFO().StrError("outer") += MAKE_ERR_INFO().StrError("inner").SetCause(ErrCause::WrongModel),
         ErrCause::WrongModel},
        {"nested system error", MAKE_ERR_INFO().StrError("outer") += MAKE_ERR_INFO().ApiError(EADDRINUSE, "bind"),
         ErrCause::PortInUse},
        {"own cause wins", MAKE_ERR_INFO().StrError("outer").SetCause(ErrCause::InvalidArgument) +=
                           MAKE_ERR_INFO().ApiError(EADDRINUSE, "bind"),
         ErrCause::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err.GetCause(), c.cause);
        ErrInfo copy = c.err;
        EXPECT_EQ(copy.GetCause(), c.cause);  // kept by copies
        // The copy takes over the duty to log, so silencing it keeps the const records in cases
        // from logging.
        copy.Silent();
    }
    ErrInfo lines = MAKE_ERR_INFO().StrError("first");
    lines.AddError("second");
    lines += MAKE_ERR_INFO().StrError("nested");
    EXPECT_EQ(lines.GetReasonText(), L"first; second; nested");
    lines.Silent();
}

// ErrorState on a clock the test moves: first failure, failures within the minute, one in a
// later minute, and the return to success, as the log and the records show them.
TEST_F(ProcessLogTest, ErrorStateLetsTransitionsAndOneReminderAMinuteThrough) {
    // A time 10 seconds into a minute: 1'700'000'000 / 60 * 60 is 1'699'999'980, plus 10. Two
    // steps of 10 stay in that minute, ending at 30 seconds, and the step of 60 moves to the next
    // minute.
    int64_t now = 1'700'000'000 / 60 * 60 + 10;
    ErrorState state(L"errstate-test");
    state.SetClockForTest([&] { return now; });

    ErrInfo success = MAKE_ERR_INFO();
    state.SetState(success);
    EXPECT_TRUE(state.IsOk());

    ErrInfo first = Failing(L"send failed");
    // The first failure is an Ok to Error transition: the record stays loggable and gets the state
    // line with count 1.
    state.SetState(first);
    EXPECT_FALSE(first.IsSilent());
    EXPECT_NE(first.GetErrorStr().find(L"ErrState: Ok->Error, Info='errstate-test', ErrCount = 1"), std::wstring::npos);
    first.Silent();

    // Failures two and three fall in the same minute and are silenced, but they are still counted.
    for (int i = 0; i < 2; ++i) {
        now += 10;
        ErrInfo again = Failing(L"send failed");
        state.SetState(again);
        EXPECT_TRUE(again.IsSilent()) << "within the same minute";
    }
    now += 60;
    ErrInfo later = Failing(L"send failed");
    // The fourth failure, in a later minute, is let through with count 4.
    state.SetState(later);
    EXPECT_FALSE(later.IsSilent());
    EXPECT_NE(later.GetErrorStr().find(L"ErrState: Error->Error, Info='errstate-test', ErrCount = 4"), std::wstring::npos);
    later.Silent();

    ErrInfo back = MAKE_ERR_INFO();
    // The return to success writes its own line to the process log, carrying the failure count of
    // 4.
    state.SetState(back);
    EXPECT_TRUE(state.IsOk());
    EXPECT_EQ(CountAfterMarker(L"ErrState: Error->OK, Info='errstate-test', ErrCount = 4"), 1u);
}

TEST(SysErrors, TextHasTheNumberOnlyWhenThereIsRoom) {
    const std::string message = std::strerror(ENOENT);
    char small[12];
    // With 12 bytes the text is the message alone, cut to fit 11 characters; with 13 it starts
    // with the number, "2: ", and is cut to 12.
    os::SystemErrCodeText(ENOENT, small, sizeof small);
    EXPECT_EQ(std::string(small), message.substr(0, sizeof small - 1));
    char room[13];
    os::SystemErrCodeText(ENOENT, room, sizeof room);
    EXPECT_EQ(std::string(room), ("2: " + message).substr(0, sizeof room - 1));
    EXPECT_EQ(os::SystemErrCodeText(ENOENT), "2: " + message);
    EXPECT_EQ(os::SystemErrCodeTextW(99999).rfind(L"99999: ", 0), 0u) << "unknown numbers still get a text";
    EXPECT_TRUE(os::isPathOrFileNotFound(ENOTDIR));
    EXPECT_FALSE(os::isPathOrFileNotFound(ENOENT));
    EXPECT_TRUE(os::isInvalid(os::getInvalidSysErrCode()));
}

} // namespace
