// Linked into every test program: points the program's process log at a scratch folder, so that
// a test run writes nothing into the machine's log folders and leaves no settings file beside
// the program. Death-test children (which inherit the environment) share their parent's folder;
// the process that made the folder removes it when it ends.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/IEnvironment.h"
#include "util/utfconv.h"

namespace {

// Set for children that are to read the settings file beside their program (tests of it).
constexpr const char* OwnSettingsVariable = "SDK_TEST_OWN_LOG_SETTINGS";
constexpr const char* FolderVariable = "SDK_TEST_PROCESS_LOG_FOLDER";

class ProcessLogInScratch {
public:
    ProcessLogInScratch() {
        if (std::getenv(OwnSettingsVariable)) return;
        IDebugLog::CreateParameters p;
        std::error_code ec;
        p._LogName = std::filesystem::read_symlink("/proc/self/exe", ec).filename().wstring();
        if (const char* inherited = std::getenv(FolderVariable)) {
            p._LogFolderPath = text::UTF8_UTF16(inherited);
        } else {
            const char* base = std::getenv("TMPDIR");
            std::string pattern = (base && *base) ? base : "/tmp";
            pattern += "/sdk-test-log-XXXXXX";
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data())) {
                _made = buf.data();
                setenv(FolderVariable, _made.c_str(), 1);
                p._LogFolderPath = text::UTF8_UTF16(_made);
            } else {
                p._WriteToDisk = false;  // no scratch folder: no files at all rather than elsewhere
            }
        }
        Environment::SetProcessLogParameters(p);
    }
    ~ProcessLogInScratch() {
        if (_made.empty()) return;
        // The log may still write after this (its file stays open); it then writes to a file
        // without a name, which the system drops when the process ends.
        std::error_code ec;
        std::filesystem::remove_all(_made, ec);
    }

private:
    std::string _made;  // the folder this process made, empty when it made none
};

ProcessLogInScratch Instance;

} // namespace
