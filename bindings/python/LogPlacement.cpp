#include "LogPlacement.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "sdk412.h"

namespace pyqm412 {

void PlaceProcessLog() {
    const char* folder = std::getenv("QM412_LOG_DIR");
    if (folder && *folder) {
        std::error_code ec;
        // Relative to where the script runs, not to where the interpreter lives.
        const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
        Ostrel::SDK::SetProcessLogFolder(ec ? std::string(folder) : absolute.string());
    } else {
        Ostrel::SDK::SetProcessLogFolder(std::string());
    }
}

} // namespace pyqm412
