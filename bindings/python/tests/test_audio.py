"""Audio as NumPy arrays: record(), stream() through its bounded ring, the opt-in Python
callback, and the GIL left free while a call waits for audio."""
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import qm412

RATE = 48000


def tone_hz(khz):
    """What the emulator plays for a unit tuned to khz: 110 Hz at 87.5 MHz, an octave per 5 MHz."""
    return 110.0 * 2 ** ((min(max(khz, 87500), 108000) - 87500) / 5000.0)


def peak_hz(samples):
    """The frequency of the strongest FFT bin, refined by the centre of its neighbours."""
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    k = int(np.argmax(spectrum[1:])) + 1
    a, b, c = spectrum[k - 1], spectrum[k], spectrum[k + 1]
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + offset) * RATE / len(samples)


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))


@pytest.mark.parametrize("units", [None, [1], [1, 0]], ids=["all", "second", "reversed"])
def test_record_gives_each_unit_its_tone_at_the_tuned_frequency(tuner, units):
    tuner.frequencies = [None, 97500]  # unit 1 an octave pair away from unit 0's 88.1 MHz
    audio = tuner.record(2, units=units)
    chosen = units if units is not None else [0, 1]
    assert audio.dtype == np.float32 and audio.flags.c_contiguous
    assert audio.shape == (len(chosen), 2, 2 * RATE)
    tuned = tuner.frequencies
    for row, unit in enumerate(chosen):
        left, right = audio[row]
        assert peak_hz(left) == pytest.approx(tone_hz(tuned[unit]), abs=1.0)
        assert peak_hz(right) == pytest.approx(tone_hz(tuned[unit]), abs=1.0)
        # The emulator plays the right channel at half the left's level.
        assert rms(right) / rms(left) == pytest.approx(0.5, rel=0.02)
    assert tuner.state == "connected"  # the audio stops when the recording is complete


@pytest.mark.parametrize("args, error", [
    ((0,), qm412.InvalidArgumentError),
    ((-1,), qm412.InvalidArgumentError),
    ((float("nan"),), qm412.InvalidArgumentError),
    ((1, [2]), qm412.InvalidArgumentError),
    ((1, []), qm412.InvalidArgumentError),
    ((1, [-1]), qm412.InvalidArgumentError),
])
def test_record_refuses_bad_lengths_and_units(tuner, args, error):
    with pytest.raises(error):
        tuner.record(*args)
    assert tuner.state == "connected"


def test_stream_yields_consecutive_cycles_of_the_chosen_units(tuner):
    with tuner.stream(units=[1], blocks=512) as stream:
        blocks = [next(stream) for _ in range(250)]  # one second
        assert stream.overflows == 0 and stream.capacity == 512
    assert all(b.shape == (1, 2, 192) and b.dtype == np.float32 for b in blocks)
    signal = np.concatenate(blocks, axis=2)[0, 0]
    # Skip the silent start while the receive buffer fills; after it the tone runs on without a
    # seam between blocks, which a lost or repeated block would make.
    start = int(np.argmax(np.abs(signal) > 0.1))
    signal = signal[start:]
    assert peak_hz(signal) == pytest.approx(tone_hz(94300), abs=2.0)
    omega = 2 * np.pi * tone_hz(94300) / RATE
    # A pure sine satisfies x[n+1] + x[n-1] = 2 cos(omega) x[n] at every sample.
    residual = signal[2:] + signal[:-2] - 2 * np.cos(omega) * signal[1:-1]
    assert np.max(np.abs(residual)) < 1e-3
    assert tuner.state == "connected"


def test_a_slow_reader_loses_whole_cycles_counted_and_warned_while_the_audio_runs_on(tuner):
    stream = tuner.stream(blocks=8)
    next(stream)
    deadline = time.monotonic() + 20
    while stream.overflows < 50 and time.monotonic() < deadline:
        time.sleep(0.05)  # a reader far slower than the audio
    assert stream.overflows >= 50
    with pytest.warns(qm412.OverflowWarning, match="audio cycles dropped"):
        next(stream)
    # The ring was full all along: the reader finds the cycles it holds, then new ones.
    for _ in range(20):
        assert next(stream).shape == (2, 2, 192)
    stream.close()
    assert tuner.state == "connected"
    health = tuner.health()
    for unit in health:
        # Every cycle the audio thread delivered went into the ring or into the overflow count,
        # and the slow reader cost the network side nothing.
        assert unit.cycles_delivered == stream.received + stream.overflows
        assert unit.packets_lost == 0 and unit.packets_late == 0


@pytest.mark.filterwarnings("ignore::qm412.OverflowWarning")
def test_stream_ends_after_what_it_held_when_the_tuner_closes(tuner):
    stream = tuner.stream(blocks=32)
    next(stream)
    tuner.close()
    held = list(stream)
    assert len(held) <= 32 and all(b.shape == (2, 2, 192) for b in held)
    with pytest.raises(StopIteration):
        next(stream)
    assert stream.closed


def test_a_read_raises_no_answer_when_the_audio_stops_arriving(start_emulator):
    peer = start_emulator()
    with qm412.Tuner("127.0.0.1", port=peer.port) as t:
        stream = t.stream(timeout=1.0)
        next(stream)
        peer.stop()  # the device goes away mid-stream
        with pytest.raises(qm412.NoAnswerError, match="no audio"):
            for _ in range(10000):  # what the ring still holds, then the wait runs out
                next(stream)


def test_one_audio_consumer_at_a_time(tuner):
    with tuner.stream() as stream:
        with pytest.raises(qm412.WrongStateError):
            tuner.record(1)
        with pytest.raises(qm412.WrongStateError):
            tuner.stream()
        next(stream)
    assert tuner.record(0.1).shape == (2, 2, 4800)
    # A stream dropped without closing stops the audio as it goes.
    for _ in tuner.stream():
        break
    assert tuner.state == "connected"
    assert tuner.record(0.1).shape == (2, 2, 4800)


def test_listen_calls_python_on_the_audio_thread_until_closed(tuner):
    seen = []
    main = threading.get_ident()

    def on_block(block):
        seen.append((block.shape, threading.get_ident() != main))

    with tuner.listen(on_block, units=[0]) as listener:
        deadline = time.monotonic() + 20
        while listener.calls < 50 and time.monotonic() < deadline:
            time.sleep(0.02)
    count = len(seen)
    time.sleep(0.1)
    assert len(seen) == count >= 50  # no call after the listener closed
    assert set(seen) == {((1, 2, 192), True)}



@pytest.mark.parametrize("body, error", [
    (lambda tuner: 1 / 0, ZeroDivisionError),
    # Stopping or starting the audio from its own thread would wait for itself.
    (lambda tuner: tuner.close(), qm412.AudioThreadError),
    (lambda tuner: tuner.record(1), qm412.AudioThreadError),
], ids=["raises", "closes", "records"])
def test_listen_reraises_the_first_exception_of_the_callback_when_closed(tuner, body, error):
    calls = []

    def failing(block):
        calls.append(1)
        body(tuner)

    listener = tuner.listen(failing)
    deadline = time.monotonic() + 20
    while tuner.health()[0].cycles_delivered < 20 and time.monotonic() < deadline:
        time.sleep(0.02)
    with pytest.raises(error):
        listener.close()
    assert len(calls) == 1  # the first exception ends the calls
    assert tuner.state == "connected" and tuner.frequencies == [88100, 94300]


def test_the_gil_is_free_while_record_waits(tuner):
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("audio", tuner.record(1)))
    worker.start()
    # Were the GIL held through the recording, this thread would only run again after it ended,
    # and would never see the audio running.
    seen_streaming = False
    while worker.is_alive():
        seen_streaming = seen_streaming or tuner.state == "streaming"
        time.sleep(0.001)
    worker.join()
    assert result["audio"].shape == (2, 2, RATE)
    assert seen_streaming


def test_a_slow_callback_delays_only_itself_and_closing_still_returns(tuner):
    calls = []

    def slow(block):
        calls.append(1)
        time.sleep(0.02)  # five audio cycles per call

    listener = tuner.listen(slow)
    deadline = time.monotonic() + 20
    while len(calls) < 10 and time.monotonic() < deadline:
        time.sleep(0.02)
    closer = threading.Thread(target=listener.close)
    closer.start()
    closer.join(30)
    assert not closer.is_alive(), "closing waited for ever on a slow callback"
    assert tuner.state == "connected"
    assert tuner.frequencies == [88100, 94300]
    assert tuner.record(0.2).shape == (2, 2, 9600)


def test_control_calls_from_another_thread_while_a_stream_runs(tuner):
    errors = []
    stop = threading.Event()

    def control():
        try:
            for khz in (90000, 91000, 92000, 93000):
                tuner.frequencies = [None, khz]
                assert tuner.frequencies[1] == khz
                assert len(tuner.quality()) == 2 and len(tuner.rds()) == 2 and len(tuner.health()) == 2
        except BaseException as e:  # noqa: B902 - handed to the test
            errors.append(e)
        finally:
            stop.set()

    with tuner.stream(blocks=4096) as stream:
        worker = threading.Thread(target=control)
        worker.start()
        read = 0
        while not stop.is_set() and read < 100000:
            next(stream)
            read += 1
        worker.join(30)
        assert not worker.is_alive()
        assert read > 0 and stream.overflows == 0
    assert errors == []


def run_script(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("leave", [
    "listener = t.listen(lambda block: None)",
    "s = t.stream(blocks=4)",
    "s = t.stream(blocks=4); next(s)",
], ids=["listening", "streaming", "streaming-read"])
def test_the_interpreter_exits_cleanly_with_the_audio_still_running(emulator, leave):
    code = ("import sys, time, qm412\n"
            "t = qm412.Tuner('127.0.0.1', port=int(sys.argv[1])); t.open()\n"
            f"{leave}\n"
            "time.sleep(0.3)\n"
            "print('leaving', t.state)\n")
    done = run_script(code, emulator.port)
    assert (done.returncode, done.stdout.strip()) == (0, "leaving streaming"), done.stderr


def test_ctrl_c_interrupts_a_long_record_and_the_tuner_stays_usable(emulator):
    code = ("import sys, qm412\n"
            "with qm412.Tuner('127.0.0.1', port=int(sys.argv[1])) as t:\n"
            "    print('recording', flush=True)\n"
            "    try:\n"
            "        t.record(60)\n"
            "    except KeyboardInterrupt:\n"
            "        print('interrupted', t.state, t.record(0.1).shape, flush=True)\n")
    child = subprocess.Popen([sys.executable, "-c", code, str(emulator.port)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "recording"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (child.returncode, out.strip()) == (0, "interrupted connected (2, 2, 4800)"), err
