// Records accepted just before a flush, or just before the process exits, reach the file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/IEnvironment.h"
#include "diag/debug_log.h"
#include "support/child_test.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

// Logs from its destructor, which runs during process exit: this object is made when the program
// loads, before the process log exists, so it is destroyed after everything the log's making
// registered for the exit.
struct LogsWhenDestroyed {
    bool Armed = false;
    ~LogsWhenDestroyed() {
        if (!Armed) return;
        IDebugLogPtr log = Environment()->DebugLog();
        for (int i = 0; i < 50; ++i) log->LogRecord(L"from a static destructor " + std::to_wstring(i));
    }
};
LogsWhenDestroyed StaticLogger;

// A copy of this program in dir with settings that put its process log folder there as well;
// returns the copy's path. The process log reads its settings beside the program.
std::string CopyOfThisProgram(const TempDir& dir) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string program = dir.path(self.filename().string());
    std::filesystem::copy_file(self, program);
    dir.write(self.filename().string() + ".log_settings.json", "{\"LogFolderPath\":\".\",\"EntriesPerMinute\":0}");
    return program;
}

// The text of every file in dir, one after the other.
std::string ReadAllFiles(const std::string& dir) {
    std::string all;
    DIR* d = opendir(dir.c_str());
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    closedir(d);
    return all;
}

TEST(DebugLogFlush, FlushReturnsOnceAcceptedRecordsAreWritten) {
    TempDir dir;
    IDebugLog::CreateParameters p;
    p._LogFolderPath = std::wstring(dir.dir().begin(), dir.dir().end());
    p._LogName = L"flush";
    p._EntriesPerMinute = 0;
    IDebugLogPtr log = IDebugLog::Create(&p);
    for (int i = 0; i < 1000; ++i) log->LogRecord(L"flushed record " + std::to_wstring(i));
    ASSERT_TRUE(log->Flush(std::chrono::seconds(10)));
    const std::string text = ReadAllFiles(dir.dir());
    EXPECT_NE(text.find("flushed record 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("flushed record 999\r\n"), std::string::npos);
}

// Run as a fresh process by the test below (a fork of this process could inherit an
// environment whose writing thread did not come along).
TEST(DebugLogFlush, ChildLogsAndExits) {
    if (!std::getenv("SDK_LOG_EXIT_CHILD")) GTEST_SKIP() << "runs as a child of ProcessLogIsWrittenWhenTheProcessExits";
    Environment()->DebugLog()->LogRecord(L"last words before exit");
    std::exit(0);
}

TEST(DebugLogFlush, ChildLogsFromAStaticDestructor) {
    if (!std::getenv("SDK_LOG_EXIT_CHILD")) GTEST_SKIP() << "runs as a child of RecordsOfStaticDestructorsAreWritten";
    Environment()->DebugLog()->LogRecord(L"the process log exists");
    StaticLogger.Armed = true;
    std::exit(0);
}

// The process log lives until the process ends and is never destroyed; what it accepted last
// must still reach its file when the process exits normally.
TEST(DebugLogFlush, ProcessLogIsWrittenWhenTheProcessExits) {
    TempDir dir;
    const std::string program = CopyOfThisProgram(dir);
    const int status = test_support::RunChildTest("DebugLogFlush.ChildLogsAndExits", {"SDK_LOG_EXIT_CHILD=1", "SDK_TEST_OWN_LOG_SETTINGS=1"}, program);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string folder = dir.path(std::filesystem::path(program).filename().string() + ".logs");
    EXPECT_NE(ReadAllFiles(folder).find("last words before exit\r\n"), std::string::npos);
}

// An application that keeps library objects in globals logs while they are destroyed, after
// its main has returned: those records reach the file too.
TEST(DebugLogFlush, RecordsOfStaticDestructorsAreWritten) {
    TempDir dir;
    const std::string program = CopyOfThisProgram(dir);
    const int status =
        test_support::RunChildTest("DebugLogFlush.ChildLogsFromAStaticDestructor", {"SDK_LOG_EXIT_CHILD=1", "SDK_TEST_OWN_LOG_SETTINGS=1"}, program);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = ReadAllFiles(dir.path(std::filesystem::path(program).filename().string() + ".logs"));
    for (int i : {0, 49}) {
        EXPECT_NE(text.find("from a static destructor " + std::to_string(i) + "\r\n"), std::string::npos) << i;
    }
}

// Every test program's process log writes into a scratch folder of the run, never into the
// machine's log folders, and leaves no settings file beside the program.
TEST(TestProgramLog, GoesToAScratchFolder) {
    const char* scratch = std::getenv("SDK_TEST_PROCESS_LOG_FOLDER");
    ASSERT_NE(scratch, nullptr);
    IDebugLogPtr log = Environment()->DebugLog();
    log->LogRecord(L"where does this go");
    ASSERT_TRUE(log->Flush(std::chrono::seconds(10)));
    const std::filesystem::path file(log->GetCurrentLogFilePath());
    EXPECT_EQ(file.parent_path(), std::filesystem::path(scratch));
    EXPECT_FALSE(std::filesystem::exists(IDebugLog::SettingsFilePath()));
}

} // namespace
