#include "LogPlacement.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "diag/IEnvironment.h"

namespace pyqm412 {

void PlaceProcessLog() {
    IDebugLog::CreateParameters p;
    p._LogName = L"qm412";
    const char* folder = std::getenv("QM412_LOG_DIR");
    if (folder && *folder) {
        std::error_code ec;
        // Relative to where the script runs, not to where the interpreter lives.
        const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
        p._LogFolderPath = ec ? std::filesystem::path(folder).wstring() : absolute.wstring();
    } else {
        // Only a settings file the library can use counts: without one it would write its log
        // into the current folder.
        const std::filesystem::path settings = IDebugLog::SettingsFilePath();
        std::error_code ec;
        if (std::filesystem::is_regular_file(settings, ec) && ::access(settings.c_str(), R_OK) == 0) return;
        p._WriteToDisk = false;
    }
    Environment::SetProcessLogParameters(p);
}

} // namespace pyqm412
