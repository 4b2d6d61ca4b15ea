"""Fixtures: emulated devices on 127.0.0.1 (ports the system picks) and tuners open on them.

The ctest registration sets QM412_EMU (the qm412-emu program), QM412_PEER (an emulator with RDS
beyond the Basic Multilingual Plane that may misdescribe itself), QM412_BUILD_DIR,
QM412_SITE_DIR and QM412_CMAKE, and puts the module on PYTHONPATH.
"""
import os
import re
import select
import socket
import subprocess
import time

import pytest

import qm412

READY = re.compile(rb"listening on 127\.0\.0\.1:(\d+)")


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} is not set; run the suite through ctest (test python_qm412)")
    return path


class Peer:
    """A running device emulator: its process and control port."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = None
        seen = b""
        deadline = time.monotonic() + 10
        while self.port is None and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                line = self.proc.stdout.readline()
                seen += line
                match = READY.search(line)
                if match:
                    self.port = int(match.group(1))
            if self.proc.poll() is not None and self.port is None:
                break
        if self.port is None:
            self.stop()
            raise RuntimeError(f"{argv[0]} did not start: {seen!r} {self.proc.stderr.read()!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def start_emulator():
    """Starts qm412-emu with extra options on a free port; stopped after the test."""
    peers = []

    def start(*options, inputs=2, unit_id="PY-TEST"):
        argv = [program("QM412_EMU"), "--port", "0", "--bind", "127.0.0.1",
                "--broadcast", "127.255.255.255", "--inputs", str(inputs), "--unit-id", unit_id,
                *options]
        peer = Peer(argv)
        peers.append(peer)
        return peer

    yield start
    for peer in peers:
        peer.stop()


@pytest.fixture
def emulator(start_emulator):
    return start_emulator()


@pytest.fixture
def tuner(emulator):
    with qm412.Tuner("127.0.0.1", port=emulator.port) as t:
        yield t


@pytest.fixture
def start_peer():
    """Starts the test peer: start_peer(units, described_units=None)."""
    peers = []

    def start(units, described=None):
        argv = [program("QM412_PEER"), str(units)] + ([] if described is None else [str(described)])
        peers.append(Peer(argv))
        return peers[-1]

    yield start
    for peer in peers:
        peer.stop()


@pytest.fixture
def silent_udp_port():
    """A UDP port on 127.0.0.1 that receives but never answers (no ICMP 'unreachable' either)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


def port_is_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
