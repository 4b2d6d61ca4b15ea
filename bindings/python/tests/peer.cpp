// An emulated QM412 on 127.0.0.1 (a port the system picks) for what the qm412-emu program cannot
// be told to do: its units broadcast RDS texts with characters beyond the Basic Multilingual
// Plane, and it may describe another number of units than it has (beyond the 64 a host accepts).
// Prints "listening on 127.0.0.1:PORT" when ready and runs until SIGTERM or SIGINT.
// Usage: qm412_py_peer UNITS [DESCRIBED_UNITS]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "emulator/Qm412Emulator.h"

int main(int argc, char** argv) {
    const int units = argc > 1 ? std::atoi(argv[1]) : 2;
    const long described = argc > 2 ? std::atol(argv[2]) : -1;
    if (units < 1 || units > 64 || (argc > 2 && described < 0)) {
        std::fprintf(stderr, "usage: qm412_py_peer UNITS (1 to 64) [DESCRIBED_UNITS]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    emu::EmulatorConfig config;
    config.Port = 0;
    config.BroadcastAddress.clear();
    config.Inputs = static_cast<uint32_t>(units);
    for (int i = 0; i < units; ++i) {
        emu::TunerUnit unit = emu::DefaultUnit(static_cast<uint32_t>(i));
        // U+1F4FB RADIO and U+1D11E MUSICAL SYMBOL G CLEF need two UTF-16 units each; beside
        // them two- and three-byte UTF-8 characters.
        unit.PSrv = "\xF0\x9F\x93\xBB " + std::to_string(i + 1);
        unit.Text =
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC \xF0\x9D\x84\x9E \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 " +
            std::to_string(i + 1);
        config.Units.push_back(unit);
    }
    emu::Qm412Emulator device(config);
    std::string error;
    if (!device.Start(&error)) {
        std::fprintf(stderr, "qm412_py_peer: %s\n", error.c_str());
        return 1;
    }
    if (described >= 0) device.SetDescribedInputs(static_cast<uint32_t>(described));
    std::printf("qm412_py_peer: listening on 127.0.0.1:%u\n", static_cast<unsigned>(device.Port()));
    std::fflush(stdout);
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    device.Stop();
    return 0;
}
