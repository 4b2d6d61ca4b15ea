// Where the library's debug log goes when it runs inside a Python interpreter. The library would
// otherwise write a settings file beside the interpreter's executable and its log under
// /var/log, which a script that imports the module never asked for.
#pragma once

namespace pyqm412 {

// Decides, before anything uses the library: as a settings file beside the interpreter says;
// without one into the folder named by QM412_LOG_DIR when set,
// otherwise no log files (failures still reach the caller as exceptions). Call once, at import.
void PlaceProcessLog();

} // namespace pyqm412
