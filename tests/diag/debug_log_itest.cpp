// The debug log's files in a scratch folder: header block and trailer, names, size segments,
// requested file changes, open callbacks, direct records and the drain at shutdown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/debug_log.h"
#include "support/temp_dir.h"
#include "util/buildinfo.h"
#include "util/utfconv.h"

namespace {

namespace fs = std::filesystem;

// Records as the sniffer sees them, without CR LF; lets a test wait for the writing thread.
class Sniffer : public IDebugLogSniffer {
public:
    // May run on the log's writing thread while a test waits, so the vector is guarded; records
    // shorter than two characters are kept whole, and notify_all wakes every waiter to rescan.
    void OnLogRecord(const std::wstring& record) override {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string r = text::UTF16_UTF8(record);
        if (r.size() >= 2) r.resize(r.size() - 2);
        _records.push_back(r);
        _changed.notify_all();
    }
    // Matches the whole record exactly, which works because InFolder turns off the time and thread
    // id prefixes.
    bool WaitFor(const std::string& record) {
        return WaitUntil([&](const std::string& r) { return r == record; });
    }
    // For records with a prefix.
    bool WaitForEnding(const std::string& text) {
        return WaitUntil([&](const std::string& r) { return r.ends_with(text); });
    }

private:
    // The predicate scans records already received as well as new ones, so a record that arrived
    // before the call is still found; after 10 seconds without a match it returns false, which the
    // callers' ASSERT_TRUE reports.
    template <class Match>
    bool WaitUntil(Match match) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return std::any_of(_records.begin(), _records.end(), match); });
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _records;
};

// Time and thread id prefixes are off so file lines equal the logged text; a segment size of 0
// gives one file named t.log, while a nonzero size gives segment files named by their opening
// moment.
IDebugLog::CreateParameters InFolder(const test_support::TempDir& dir, uint64_t segment) {
    IDebugLog::CreateParameters p;
    p._LogFolderPath = text::UTF8_UTF16(dir.dir());
    p._LogName = L"t";
    p._LogSegmentSize = segment;
    p._TimeLogging = false;
    p._ThreadIdLogging = false;
    p._EntriesPerMinute = 0;
    return p;
}

std::string ReadAll(const std::string& path) {
    // Binary mode keeps the CR LF pairs that Lines checks for.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines of a file; every line must end in CR LF.
std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t end = content.find("\r\n", pos);
        // Text after the last CR LF is reported and dropped, so a cut-off final line fails the
        // test instead of slipping through.
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF: " << content.substr(pos);
            break;
        }
        lines.push_back(content.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The log's files in name order, which is the order they were opened in.
std::vector<std::string> LogFiles(const test_support::TempDir& dir) {
    std::vector<std::string> files;
    // directory_iterator gives no order, so the paths are sorted before they are compared.
    for (const auto& e : fs::directory_iterator(dir.dir())) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

const std::string BeginLog = "------------------------<<< BEGIN LOG >>>------------------------";
const std::string EndLog = "-------------------------<<< END LOG >>>-------------------------";
// Twelve lines come before the first record: two build lines, the parameters banner, eight
// parameter lines and BeginLog. So lines[HeaderLines] is the first record and lines[HeaderLines -
// 1] is BeginLog.
constexpr size_t HeaderLines = 12;

// True when text has the shape: each '#' stands for one decimal digit, every other character
// for itself.
bool HasShape(const std::string& text, const std::string& shape) {
    // For example the shape "##_##" accepts "12_34" but not "12-34" or "1_234".
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

std::string ExecutableDir() {
    // Uses the Linux proc link; the header's App Folder Path must equal the folder of the running
    // test binary.
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

TEST(DebugLogFile, HeaderBlockAndTrailerFrameTheRecords) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 0);
    p._EntriesPerMinute = 77;
    p._InitialRecordCb = [] { return std::wstring(L"first words"); };
    p._FinalRecordCb = [] { return std::wstring(); };  // set but empty: still a line
    // The log is a temporary destroyed at the end of the statement, so the trailer is written
    // before the file is read; the initial callback's text comes right after BeginLog and before
    // "hello".
    IDebugLog::Create(&p)->LogRecord(L"hello");

    const std::vector<std::string> expected = {
        "------------------------<<< BUILD VER >>>------------------------",
        build::version_string,
        "----------------------<<< LOG PARAMETERS >>>---------------------",
        "App Folder Path : " + ExecutableDir(),
        "Log Folder Path : " + dir.dir(),
        "Debug Log Name  : t",
        "Logger severity level      : 2",
        "Max days to keep files     : 30",
        "Max total bytes in files   : 31457280",
        "Max bytes per log file     : 0",
        "Max log records per minute : 77",
        BeginLog,
        "first words",
        "hello",
        "",
        EndLog,
    };
    EXPECT_EQ(LogFiles(dir), std::vector<std::string>{dir.path("t.log")});
    EXPECT_EQ(Lines(ReadAll(dir.path("t.log"))), expected);
}

TEST(DebugLogFile, UnsegmentedFileIsAppendedToByTheNextLog) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 0);
    // Each temporary log closes before the next one is created, so the second appends a whole
    // block of 14 lines (header, one record, EndLog), which puts "two" at index 26.
    IDebugLog::Create(&p)->LogRecord(L"one");
    IDebugLog::Create(&p)->LogRecord(L"two");
    const auto lines = Lines(ReadAll(dir.path("t.log")));
    ASSERT_EQ(lines.size(), 2 * (HeaderLines + 2));
    EXPECT_EQ(lines[HeaderLines], "one");
    EXPECT_EQ(lines[HeaderLines + 1], EndLog);
    EXPECT_EQ(lines[2 * HeaderLines + 2], "two");
}

TEST(DebugLogFile, ParameterLinesAreCutAt511Characters) {
    test_support::TempDir dir;
    std::string folder = dir.dir();
    // Three nested 200-character folders push the parameter line past 511 characters, so only its
    // first 511 remain; index 4 is the Log Folder Path line.
    for (char c : {'a', 'b', 'c'}) {
        folder += "/" + std::string(200, c);
        fs::create_directory(folder);
    }
    auto p = InFolder(dir, 0);
    p._LogFolderPath = text::UTF8_UTF16(folder);
    IDebugLog::Create(&p)->LogRecord(L"x");
    const auto lines = Lines(ReadAll(folder + "/t.log"));
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[4], ("Log Folder Path : " + folder).substr(0, 511));
}

TEST(DebugLogFile, FolderIsNormalisedAndSegmentNamesCarryTheOpeningMoment) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 1000000);
    // Doubled slashes, "sub/.." and "./" must all vanish from the reported path, which then starts
    // with dir.dir().
    p._LogFolderPath = text::UTF8_UTF16(dir.dir() + "//sub/..//./");
    Sniffer sniffer;
    auto log = IDebugLog::Create(&p);
    log->SetSniffer(&sniffer);
    log->LogRecord(L"x");
    // Waiting for the record makes sure a file has been opened before its path is asked for.
    ASSERT_TRUE(sniffer.WaitFor("x"));
    const std::string path = text::UTF16_UTF8(log->GetCurrentLogFilePath());
    EXPECT_TRUE(HasShape(path, dir.dir() + "/t-####-##-## ##_##_##.###.log")) << path;
    log.reset();
    // After destruction exactly that one segment exists, so no other file was opened.
    EXPECT_EQ(LogFiles(dir), std::vector<std::string>{path});
}

TEST(DebugLogFile, WithoutAFolderRecordsStillReachTheSniffer) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 1000);
    // The folder is never created, so no file can open, yet records must still reach the sniffer
    // and both path queries must return an empty string.
    p._LogFolderPath = text::UTF8_UTF16(dir.path("missing"));
    Sniffer sniffer;
    auto log = IDebugLog::Create(&p);
    log->SetSniffer(&sniffer);
    log->LogRecord(L"still here");
    ASSERT_TRUE(sniffer.WaitFor("still here"));
    EXPECT_EQ(log->GetCurrentLogFilePath(), L"");
    EXPECT_EQ(log->ProceedToWriteNextLogFile(), L"");
    log.reset();
    EXPECT_TRUE(LogFiles(dir).empty());
}

// Checks that the files hold records in order and that each closed file ends with the first record
// that took it past the segment size; returns the records.
std::vector<std::string> CheckSegments(const test_support::TempDir& dir, uint64_t segment) {
    std::vector<std::string> records;
    const auto files = LogFiles(dir);
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f]);
        const auto lines = Lines(ReadAll(files[f]));
        EXPECT_GE(lines.size(), HeaderLines + 1);
        if (lines.size() < HeaderLines + 1) continue;
        EXPECT_EQ(lines[HeaderLines - 1], BeginLog);
        EXPECT_EQ(lines.back(), EndLog);
        // The counts include header lines and two CR LF bytes per line, but not the trailer,
        // because the loop stops before the last line.
        uint64_t before = 0, upto = 0;  // bytes before the last record, and through it
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            before = upto;
            upto += lines[i].size() + 2;
            // Records from all files are gathered in name order so the caller can compare them
            // with the order they were logged in.
            if (i >= HeaderLines) records.push_back(lines[i]);
        }
        // The last file was still open at shutdown, so only earlier files must have passed the
        // size. With a 3000-byte segment, a file holding 2950 bytes before its last record and
        // 3010 through it is accepted.
        if (f + 1 < files.size()) {
            // A header alone may pass the size; then its first record closes the file.
            if (lines.size() > HeaderLines + 2) {
                EXPECT_LE(before, segment);
            }
            EXPECT_GT(upto, segment);
        }
    }
    return records;
}

TEST(DebugLogFile, SegmentEndsWithTheFirstRecordPastTheSize) {
    struct Case {
        bool Sync, PostReopen;
    } cases[] = {{false, true}, {true, true}, {true, false}};
    constexpr uint64_t Segment = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sync " << c.Sync << " post " << c.PostReopen);
        test_support::TempDir dir;
        auto p = InFolder(dir, Segment);
        p._SyncLog = c.Sync;
        p._PostLogFileReopen = c.PostReopen;
        std::vector<std::string> expected;
        {
            auto log = IDebugLog::Create(&p);
            for (int i = 0; i < 200; ++i) {
                // i * 37 % 150 gives records from 9 to 160 characters in scattered order, so
                // segment boundaries fall at many different offsets.
                expected.push_back("record " + std::to_string(i) + " " + std::string(i * 37 % 150, 'x'));
                log->LogRecord(expected.back());
            }
        }
        EXPECT_GT(LogFiles(dir).size(), 5u);
        EXPECT_EQ(CheckSegments(dir, Segment), expected);
    }
}

TEST(DebugLogFile, SegmentsOpenedWithinOneMillisecondKeepDistinctNames) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 1);  // every record closes its file
    // Synchronous writing opens the segments back to back on the calling thread, so two of them
    // may open within one millisecond and their names must still differ.
    p._SyncLog = true;
    std::vector<std::string> expected;
    {
        auto log = IDebugLog::Create(&p);
        for (int i = 0; i < 30; ++i) {
            expected.push_back(std::to_string(i));
            log->LogRecord(expected.back());
        }
    }
    EXPECT_EQ(LogFiles(dir).size(), 31u);
    // With a one-byte segment no closed file may hold two records, since a second record would
    // follow bytes already past the size.
    EXPECT_EQ(CheckSegments(dir, 1), expected);
}

// Two logs of one name in one folder (two processes of one program, say) open their segments
// at the same moments: neither may write over a file of the other.
TEST(DebugLogFile, TwoLogsOfOneNameNeverShareAFile) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 1);  // every record closes its file
    p._SyncLog = true;
    std::vector<std::string> expected;
    {
        auto first = IDebugLog::Create(&p);
        // Both logs share the parameters and so build names from the same folder, log name and
        // moment; their records alternate one by one.
        auto second = IDebugLog::Create(&p);
        for (int i = 0; i < 30; ++i) {
            for (const char* which : {"a", "b"}) {
                expected.push_back(which + std::to_string(i));
                (*which == 'a' ? first : second)->LogRecord(expected.back());
            }
        }
    }
    std::vector<std::string> records;
    // Header lines are skipped by keeping only lines that start with a or b followed by a digit.
    // Both lists are sorted because the order of files between the two logs is not fixed.
    for (const std::string& file : LogFiles(dir))
        for (const std::string& line : Lines(ReadAll(file)))
            if (line.size() >= 2 && (line[0] == 'a' || line[0] == 'b') && std::isdigit(static_cast<unsigned char>(line[1])))
                records.push_back(line);
    std::sort(records.begin(), records.end());
    std::sort(expected.begin(), expected.end());
    // Equal lists mean that no record of one log was lost to the other writing over its file, and
    // that none appears twice.
    EXPECT_EQ(records, expected);
}

TEST(DebugLogFile, NextFileRequestClosesTheCurrentFileAfterEarlierRecords) {
    for (bool sync : {false, true}) {
        for (uint64_t segment : {uint64_t{0}, uint64_t{1000000}}) {
            SCOPED_TRACE(testing::Message() << "sync " << sync << " segment " << segment);
            test_support::TempDir dir;
            auto p = InFolder(dir, segment);
            p._SyncLog = sync;
            Sniffer sniffer;
            auto log = IDebugLog::Create(&p);
            log->SetSniffer(&sniffer);
            log->LogRecord(L"before");
            ASSERT_TRUE(sniffer.WaitFor("before"));
            // Taken after the first record is written, so this is the file the next-file request
            // must close.
            const std::wstring first = log->GetCurrentLogFilePath();
            // Logged before the request, so it must land in the first file even if the writing
            // thread has not reached it yet.
            log->LogRecord(L"queued before");
            // The request returns the path of the file it closes.
            EXPECT_EQ(log->ProceedToWriteNextLogFile(), first);
            log->LogRecord(L"after");
            ASSERT_TRUE(sniffer.WaitFor("after"));
            const std::wstring second = log->GetCurrentLogFilePath();
            EXPECT_FALSE(second.empty());
            // With segment 0 the single file t.log is reopened and its path repeats; only segments
            // get a new name.
            if (segment) {
                EXPECT_NE(second, first);
            }
            log.reset();

            if (segment) {
                const auto files = LogFiles(dir);
                ASSERT_EQ(files.size(), 2u);
                EXPECT_EQ(files[0], text::UTF16_UTF8(first));
                EXPECT_EQ(files[1], text::UTF16_UTF8(second));
                const auto a = Lines(ReadAll(files[0]));
                const auto b = Lines(ReadAll(files[1]));
                EXPECT_EQ(std::vector<std::string>(a.begin() + HeaderLines, a.end()),
                          (std::vector<std::string>{"before", "queued before", EndLog}));
                EXPECT_EQ(std::vector<std::string>(b.begin() + HeaderLines, b.end()),
                          (std::vector<std::string>{"after", EndLog}));
            } else {
                // The single file is reopened for appending and gets a second header.
                const auto lines = Lines(ReadAll(dir.path("t.log")));
                const std::vector<std::string> tail(lines.begin() + HeaderLines, lines.begin() + HeaderLines + 3);
                EXPECT_EQ(tail, (std::vector<std::string>{"before", "queued before", EndLog}));
                // The first block takes indices 0 to 14 (header, two records, EndLog) and the
                // second header takes 15 to 26, so BeginLog sits at 26 and "after" at 27.
                EXPECT_EQ(lines[2 * HeaderLines + 2], BeginLog);
                EXPECT_EQ(lines[2 * HeaderLines + 3], "after");
            }
        }
    }
}

TEST(DebugLogFile, OpenCallbacksRunAfterEachHeaderAndMayLog) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync" : "async");
        test_support::TempDir dir;
        auto p = InFolder(dir, 1000000);
        p._SyncLog = sync;
        std::vector<std::string> calls;
        std::mutex callsMutex;
        // Called once for each file the log opens, possibly from the writing thread, hence the
        // mutex.
        p._OnLogFileOpenCb = [&] {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls.push_back("param");
        };
        {
            Sniffer sniffer;
            auto log = IDebugLog::Create(&p);
            log->SetSniffer(&sniffer);
            log->LogRecord(L"one");
            ASSERT_TRUE(sniffer.WaitFor("one"));  // the first file is open
            IDebugLog* raw = log.get();
            // The raw pointer lets the callback log without owning the log; LogRecord is called
            // from inside an open callback and must neither deadlock nor lose the record.
            log->AddLogOpenCallback([&calls, &callsMutex, raw] {
                {
                    std::lock_guard<std::mutex> lock(callsMutex);
                    calls.push_back("added");
                }
                raw->LogRecord(L"opened");
            });
            // The second file opens here and runs the parameter callback before the added one,
            // which gives param, param, added; the added callback did not run for the file that
            // was already open.
            log->ProceedToWriteNextLogFile();
            log->LogRecord(L"two");
            ASSERT_TRUE(sniffer.WaitFor("two"));
            // Detached while still in scope, so the log no longer calls into the sniffer during
            // shutdown.
            log->SetSniffer(nullptr);
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"param", "param", "added"}));
        const auto files = LogFiles(dir);
        ASSERT_EQ(files.size(), 2u);
        const auto b = Lines(ReadAll(files[1]));
        std::vector<std::string> tail(b.begin() + HeaderLines, b.end());
        // The writing thread may take "two" before the callback's record.
        if (!sync) std::sort(tail.begin(), tail.end() - 1);
        EXPECT_EQ(tail, (std::vector<std::string>{"opened", "two", EndLog}));
    }
}

TEST(DebugLogFile, DirectRecordGoesStraightIntoTheOpenFile) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 0);
    p._SyncLog = true;  // the file is open once the log exists
    {
        auto log = IDebugLog::Create(&p);
        log->LogRecord(L"queued");
        // The length 9 counts six ASCII bytes, a two-byte UTF-8 sequence and the embedded NUL, yet
        // the expected line has no NUL; "queued" comes first because synchronous writing has
        // already put it in the file.
        log->LogRecordDirect("crash \xc3\xa9\0", 9);
    }
    const auto lines = Lines(ReadAll(dir.path("t.log")));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + HeaderLines, lines.end()),
              (std::vector<std::string>{"queued", "crash \xc3\xa9", EndLog}));
}

TEST(DebugLogFile, ShutdownWritesEveryAcceptedRecord) {
    test_support::TempDir dir;
    auto p = InFolder(dir, 1 << 20);
    // The thread id prefix lets the check group lines by writer: eight characters of id, one
    // separator, then the record text from column 9.
    p._ThreadIdLogging = true;
    constexpr int Threads = 2, PerThread = 20000;
    {
        auto log = IDebugLog::Create(&p);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&log] {
                for (int i = 0; i < PerThread; ++i) log->LogRecord(L"n " + std::to_wstring(i));
            });
        }
        // Leaving the scope after the joins destroys the log, which must drain its queue before
        // the files are read.
        for (auto& t : threads) t.join();
    }
    std::map<std::string, int> next;  // thread id -> next number
    size_t count = 0;
    for (const auto& file : LogFiles(dir)) {
        for (const auto& line : Lines(ReadAll(file))) {
            if (line.size() < 11 || line.compare(9, 2, "n ") != 0) continue;
            // For each thread the numbers must run 0, 1, 2 and so on without gaps, so records from
            // one thread are neither reordered nor lost; the count then covers both threads.
            EXPECT_EQ(line.substr(11), std::to_string(next[line.substr(0, 8)]++));
            ++count;
        }
    }
    EXPECT_EQ(count, size_t{Threads} * PerThread);
}

// The direct record (the crash path) cannot convert to local time; it must still show the same
// local time as the ordinary records, in a zone far from UTC as well.
TEST(DebugLogFile, DirectRecordsCarryTheLocalTime) {
    const char* saved = std::getenv("TZ");
    // The pointer from getenv may not survive a later setenv, so its text is copied first.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "XYZ-05:30", 1);  // 5 h 30 min east of UTC
    // tzset makes the C library read TZ again, so local time conversions use the new zone.
    tzset();
    test_support::TempDir dir;
    auto p = InFolder(dir, 0);
    p._TimeLogging = true;
    p._SyncLog = true;
    {
        auto log = IDebugLog::Create(&p);
        log->LogRecord("ordinary");
        log->LogRecordDirect("direct");
    }
    // TZ is restored before any assertion, so a failing check cannot leave the zone changed for
    // later tests.
    if (saved) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // Seconds of a "YYYY/MM/DD HH:MM:SS" text, taken as UTC (the zone is the same for both).
    auto seconds = [](const std::string& line) {
        std::tm tm{};
        // A short line or a failed parse gives -1, which the ASSERT_GE checks then reject.
        if (line.size() < 19 || strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm) == nullptr) return int64_t{-1};
        return static_cast<int64_t>(timegm(&tm));
    };
    int64_t ordinary = -1, direct = -1;
    for (const std::string& line : Lines(ReadAll(dir.path("t.log")))) {
        if (line.ends_with(" ordinary")) ordinary = seconds(line);
        if (line.ends_with(" direct")) direct = seconds(line);
    }
    ASSERT_GE(ordinary, 0);
    ASSERT_GE(direct, 0);
    // In this zone local time and UTC differ by 19800 seconds, far outside the 60-second window;
    // the lower bound holds because the direct record is written after the ordinary one.
    EXPECT_LE(direct - ordinary, 60);
    EXPECT_GE(direct - ordinary, 0);
}

} // namespace
