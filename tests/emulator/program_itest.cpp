// The program qm412-emu as a user runs it: its help names every fault knob with its unit, its
// ready line sums up the faults in force, and SIGUSR1 and SIGUSR2 pause, resume and restart it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_peer.h"

// Runs the emulator binary at QM412_EMU_PATH as a child process with its stdout on a pipe, then
// checks what it prints, how it answers signals and how it exits. Program owns the child and the
// read end of the pipe. Tests read single lines or the whole output through it and send signals,
// and its destructor kills and reaps whatever still runs. The ready line is the first line read;
// PortOf takes the listening port from it, and a Host then talks to that port. environ is passed
// to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace {

using namespace emu_test;

// The program with its stdout on a pipe; killed and reaped when the test ends.
class Program {
public:
    // If any step fails, _pid stays -1 and Started() reports it. The pipe is made with O_CLOEXEC
    // so the child keeps none of its ends except the one dup2 installs as stdout, because dup2
    // clears close-on-exec on the new descriptor.
    explicit Program(std::vector<std::string> args) {
        int out[2];
        // Returning here leaves both _pid and _out at -1, so Started() is false and the destructor
        // has nothing to kill or close.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // argv[0] is the program path, as a shell would pass it.
        args.insert(args.begin(), QM412_EMU_PATH);
        std::vector<char*> argv;
        // argv points into args, so args must stay alive across the posix_spawn call. The list
        // ends with nullptr, as exec requires.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn leaves _pid unspecified on failure, so it is reset to -1 to keep Started()
        // meaningful.
        if (posix_spawn(&_pid, QM412_EMU_PATH, &actions, nullptr, argv.data(), environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Closing the parent's copy of the write end lets read() see end of file once the child
        // closes stdout or exits. Without it, All() would only stop at its 10 s poll timeout.
        close(out[1]);
        _out = out[0];
    }
    ~Program() {
        // A child already reaped by Wait() has _pid -1 and is left alone. Otherwise SIGKILL
        // followed by waitpid ends it and leaves no zombie behind.
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) close(_out);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return _pid > 0; }
    void Signal(int signal) const { kill(_pid, signal); }

    // The next line of its stdout; empty when none comes within the safety net.
    std::string Line() {
        for (;;) {
            // A complete line already in _buffer is returned without touching the pipe, so several
            // lines that arrived in one read come out one per call.
            if (const size_t end = _buffer.find('\n'); end != std::string::npos) {
                std::string line = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return line;
            }
            pollfd p{_out, POLLIN, 0};
            // A 10 s timeout or a poll error yields an empty string, so a test comparing against
            // an expected line fails instead of hanging.
            if (poll(&p, 1, 10000) <= 0) return {};
            char chunk[512];
            const ssize_t n = read(_out, chunk, sizeof(chunk));
            // At end of file or on a read error, any partial line left in _buffer is not returned.
            if (n <= 0) return {};
            _buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Everything until it closes its stdout.
    std::string All() {
        // Text that Line() buffered but has not yet returned is kept, so nothing read earlier is
        // lost.
        std::string text = _buffer;
        _buffer.clear();
        char chunk[4096];
        for (;;) {
            pollfd p{_out, POLLIN, 0};
            // Stops at end of file, on an error, or after 10 s with no output.
            if (poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = read(_out, chunk, sizeof(chunk));
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }

    // Waits for the exit; its status, or -1.
    int Wait() {
        int status = -1;
        // _pid is cleared only when waitpid reaps this very child, so the destructor never signals
        // a reaped pid. If waitpid fails, status stays -1.
        if (_pid > 0 && waitpid(_pid, &status, 0) == _pid) _pid = -1;
        return status;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _buffer;
};

uint16_t PortOf(const std::string& readyLine) {
    std::smatch m;
    if (!std::regex_search(readyLine, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
}

TEST(EmulatorProgram, HelpNamesEveryFaultKnobWithItsUnit) {
    Program help({"--help"});
    ASSERT_TRUE(help.Started());
    const std::string text = help.All();
    EXPECT_EQ(help.Wait(), 0);
    const struct {
        const char* option;
        const char* unit;
    } knobs[] = {
        {"--seed N", "integer"},          {"--drop-in P", "probability 0..1"},   {"--dup-in P", "probability 0..1"},
        {"--drop-out P", "probability 0..1"}, {"--dup-out P", "probability 0..1"}, {"--rtp-loss P", "probability 0..1"},
        {"--rtp-dup P", "probability 0..1"}, {"--rtp-swap P", "probability 0..1"}, {"--never-answer KINDS", "kinds"},
        {"--never-ack KINDS", "kinds"},   {"--answer-delay MS", "milliseconds"}, {"--list-delta N", "entries"},
        {"--repeat-ms MS", "milliseconds"}, {"--transmissions N", "count"},      {"--pause-at S", "seconds"},
        {"--pause-for S", "seconds"},     {"--restart-at S", "seconds"},
    };
    for (const auto& k : knobs) {
        SCOPED_TRACE(k.option);
        // Each option is searched with two leading spaces, so a mention of it inside another
        // option's text does not count as its entry.
        const size_t at = text.find("  " + std::string(k.option));
        ASSERT_NE(at, std::string::npos);
        // The option's own lines: up to the next option.
        const size_t next = text.find("\n  --", at + 1);
        const std::string entry = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_NE(entry.find(k.unit), std::string::npos) << entry;
    }
}

TEST(EmulatorProgram, ReadyLineSumsUpTheFaultsInForce) {
    const struct {
        std::vector<std::string> args;
        const char* summary;
    } cases[] = {
        {{}, "faults: none"},
        {{"--rtp-loss", "0.05", "--answer-delay", "20", "--never-answer", "get_rds_data,get_state"},
         "faults: rtp-loss 0.05, never-answer get_rds_data,get_state, answer-delay 20 ms"},
        {{"--pause-at", "30", "--pause-for", "2.5", "--restart-at", "60"}, "faults: pause at 30 s for 2.5 s, restart at 60 s"},
    };
    for (const auto& c : cases) {
        // Port 0 leaves the choice of port to the system, so each case reads the real port back
        // from the ready line.
        std::vector<std::string> args = {"--port", "0", "--broadcast", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program emu(args);
        ASSERT_TRUE(emu.Started());
        const std::string ready = emu.Line();
        EXPECT_NE(PortOf(ready), 0) << ready;
        EXPECT_NE(ready.find(c.summary), std::string::npos) << ready;
    }
}

TEST(EmulatorProgram, SignalsPauseResumeAndRestartIt) {
    Program emu({"--port", "0", "--broadcast", "none"});
    ASSERT_TRUE(emu.Started());
    const uint16_t port = PortOf(emu.Line());
    ASSERT_NE(port, 0);
    Host host(port);
    // A first exchange before any signal shows the emulator answers normally.
    host.Ask("get_state", "state");

    // SIGUSR1 toggles the state: the first one pauses and the second resumes, each confirmed by
    // its own stdout line.
    emu.Signal(SIGUSR1);
    ASSERT_EQ(emu.Line(), "qm412-emu: paused");
    host.Send("get_state");
    EXPECT_FALSE(host.Receive(300ms)) << "a paused emulator answered";
    emu.Signal(SIGUSR1);
    ASSERT_EQ(emu.Line(), "qm412-emu: resumed");
    // Our acknowledgement of "state" may have come in during the pause and been ignored: the
    // emulator then repeats it now, as a device does.
    while (auto repeat = host.Receive(500ms)) {
        EXPECT_EQ(repeat->Kind(), "state");
        host.Ack(*repeat);
    }
    host.Ask("get_fm_freq", "fm_freq");

    // The tuning to 99000 must not survive the SIGUSR2 restart below, which shows the restart
    // resets the device's state.
    const Datagram tuned = host.Ask("set_fm_freq", "fm_freq", ",\"freq\":[99000]");
    EXPECT_EQ(Int(tuned.Body[L"freq"][0]), 99000);
    emu.Signal(SIGUSR2);
    ASSERT_EQ(emu.Line(), "qm412-emu: restarted");
    EXPECT_NE(Int(host.Ask("get_fm_freq", "fm_freq").Body[L"freq"][0]), 99000) << "tuning survived the restart";

    // On SIGINT the program must exit with status 0. Wait() reaps it, so the destructor sends no
    // SIGKILL.
    emu.Signal(SIGINT);
    const int status = emu.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(EmulatorProgram, PausesAndRestartsAtTheGivenSeconds) {
    // Times are given in seconds and may be fractional: pause at 0.2 s for 0.2 s, then restart at
    // 0.6 s. The three lines must appear in that order, each within Line()'s 10 s limit.
    Program emu({"--port", "0", "--broadcast", "none", "--pause-at", "0.2", "--pause-for", "0.2", "--restart-at", "0.6"});
    ASSERT_TRUE(emu.Started());
    ASSERT_NE(PortOf(emu.Line()), 0);
    EXPECT_EQ(emu.Line(), "qm412-emu: paused");
    EXPECT_EQ(emu.Line(), "qm412-emu: resumed");
    EXPECT_EQ(emu.Line(), "qm412-emu: restarted");
}

TEST(EmulatorProgram, RefusesAPauseLengthWithoutAPause) {
    // A pause length given without a pause time must make the program exit with status 2.
    Program emu({"--pause-for", "2"});
    ASSERT_TRUE(emu.Started());
    const int status = emu.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

} // namespace
