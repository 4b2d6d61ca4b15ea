"""The control side against an emulated QM412: search, description, tuning, quality, RDS,
failures raised as the right qm412.Error subclass, and what a with block leaves behind."""
import socket
import threading

import pytest

import qm412
from conftest import port_is_free


@pytest.mark.parametrize("target", ["127.0.0.1", "127.255.255.255"], ids=["unicast", "loopback-broadcast"])
def test_find_lists_the_emulator_with_its_description(emulator, target):
    found = qm412.find(broadcast=target, port=emulator.port, timeout=3.0)
    ours = [d for d in found if d.port == emulator.port]
    assert len(ours) == 1
    d = ours[0]
    assert (d.unit_id, d.address, d.num_inputs) == ("PY-TEST", "127.0.0.1", 2)
    assert "unit_id='PY-TEST'" in repr(d) and f"port={emulator.port}" in repr(d)


def test_find_with_nobody_listening_is_an_empty_list(silent_udp_port):
    assert qm412.find(broadcast="127.0.0.1", port=silent_udp_port) == []


def test_a_longer_find_searches_again_and_lists_each_device_once(emulator):
    found = qm412.find(broadcast="127.0.0.1", port=emulator.port, timeout=4.0)
    assert [d.unit_id for d in found] == ["PY-TEST"]


def test_info_describes_the_open_device(tuner, emulator):
    info = tuner.info
    assert (info.unit_id, info.address, info.port) == ("PY-TEST", "127.0.0.1", emulator.port)
    assert (info.num_inputs, info.sample_freq) == (2, 48000)
    assert (tuner.num_units, tuner.sample_rate, tuner.cycle_samples) == (2, 48000, 192)
    assert tuner.state == "connected" and tuner.is_open
    # The host side was worked out and picked, not given.
    assert tuner.host == "127.0.0.1" and tuner.host_port != 0


# (set, read back): the emulator rounds to its 50 kHz step and clamps to 87.5 .. 108 MHz.
FREQUENCY_CASES = [
    ([96320, None], [96300, 94300]),
    ([90010, 101080], [90000, 101100]),
    ((None, 99975), [88100, 100000]),
    ([120000, 80000], [108000, 87500]),
]


@pytest.mark.parametrize("wanted, settled", FREQUENCY_CASES)
def test_frequencies_are_set_and_read_back_as_the_device_rounds_them(tuner, wanted, settled):
    assert tuner.frequencies == [88100, 94300]
    tuner.frequencies = wanted
    assert tuner.frequencies == settled
    assert tuner.cached_frequencies() == settled


@pytest.mark.parametrize("wanted, error", [
    ([96300], qm412.InvalidArgumentError),
    ([96300, 94300, 100500], qm412.InvalidArgumentError),
    ([0, None], qm412.InvalidArgumentError),
    ([-5, None], qm412.InvalidArgumentError),
    ([96.3, None], TypeError),
])
def test_bad_frequency_lists_are_refused_and_change_nothing(tuner, wanted, error):
    with pytest.raises(error):
        tuner.frequencies = wanted
    assert tuner.frequencies == [88100, 94300]


def test_invalid_argument_is_also_a_value_error(tuner):
    with pytest.raises(ValueError) as caught:
        tuner.frequencies = [1]
    assert caught.value.cause == "invalid-argument" and "2 units" in caught.value.text


def test_quality_per_unit(tuner):
    q = tuner.quality()
    assert [(x.rssi, x.snr, x.multipath, x.pilot, x.valid) for x in q] == [(40, 30, 5, 1, True), (41, 29, 5, 1, True)]
    assert [repr(x) for x in tuner.quality(fresh=False)] == [repr(x) for x in q]


def test_rds_texts_arrive_as_str_intact(start_peer):
    with qm412.Tuner("127.0.0.1", port=start_peer(2).port) as t:
        rds = t.rds()
    assert [r.ps for r in rds] == ["\U0001F4FB 1", "\U0001F4FB 2"]
    assert [r.text for r in rds] == ["Grüße € \U0001D11E Привет 1", "Grüße € \U0001D11E Привет 2"]
    assert [r.time for r in rds] == ["12:00", "12:01"]


def test_rds_of_the_emulator_program(tuner):
    assert [r.text for r in tuner.rds()] == ["Unit 1 · Grüße · Привет", "Unit 2 · Grüße · Привет"]


def open_in_thread(tuner, limit=30):
    """Opens tuner on another thread; the exception it raised (None on success). Bounded."""
    outcome = {}

    def run():
        try:
            tuner.open()
            outcome["error"] = None
        except BaseException as e:  # noqa: B902 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    assert not thread.is_alive(), "open() did not return"
    return outcome["error"]


def test_a_device_that_does_not_answer_raises_no_answer(silent_udp_port):
    t = qm412.Tuner("127.0.0.1", port=silent_udp_port)
    error = open_in_thread(t)
    assert isinstance(error, qm412.NoAnswerError) and isinstance(error, TimeoutError)
    assert error.cause == "no-answer" and error.text and str(error) == error.text
    assert not t.is_open


@pytest.mark.parametrize("options, error, cause", [
    (["--unit-type", "QM268"], qm412.WrongModelError, "wrong-model"),
    (["--never-answer", "get_dev_info"], qm412.NoAnswerError, "no-answer"),
    (["--never-answer", "get_state"], qm412.NoAnswerError, "no-answer"),
], ids=["wrong-model", "no-description", "no-state"])
def test_a_device_that_fails_the_handshake_raises_its_cause(start_emulator, options, error, cause):
    peer = start_emulator(*options)
    t = qm412.Tuner("127.0.0.1", port=peer.port)
    caught = open_in_thread(t)
    assert type(caught) is error and caught.cause == cause, caught
    assert not t.is_open


def test_a_device_describing_more_units_than_supported_raises_description_out_of_range(start_peer):
    t = qm412.Tuner("127.0.0.1", port=start_peer(2, described=65).port)
    caught = open_in_thread(t)
    assert type(caught) is qm412.DescriptionOutOfRangeError and caught.cause == "description-out-of-range", caught
    assert not t.is_open


def test_a_taken_host_port_raises_port_in_use(emulator):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        t = qm412.Tuner("127.0.0.1", port=emulator.port, host_port=taken.getsockname()[1])
        with pytest.raises(qm412.PortInUseError) as caught:
            t.open()
        assert isinstance(caught.value, OSError)
        with pytest.raises(qm412.PortInUseError):
            qm412.find("127.0.0.1", emulator.port, host_port=taken.getsockname()[1])


@pytest.mark.parametrize("call", [
    lambda: qm412.Tuner("tuner.local").open(),
    lambda: qm412.Tuner("127.0.0.1", host="300.1.2.3").open(),
    lambda: qm412.find("255.255.255.256"),
    lambda: qm412.find("127.0.0.1", timeout=0),
], ids=["device-name", "bad-host", "bad-broadcast", "no-time"])
def test_bad_arguments_raise_invalid_argument_without_traffic(call):
    with pytest.raises(qm412.InvalidArgumentError):
        call()


def test_a_closed_tuner_raises_not_initialised(emulator):
    t = qm412.Tuner("127.0.0.1", port=emulator.port)
    for use in (lambda: t.frequencies, lambda: t.quality(), lambda: t.rds(), lambda: t.health(), lambda: t.record(1)):
        with pytest.raises(qm412.NotInitialisedError):
            use()
    assert t.state == "disconnected"


@pytest.mark.filterwarnings("ignore::qm412.OverflowWarning")
def test_with_closes_everything_even_when_the_body_raises(emulator):
    with pytest.raises(RuntimeError, match="body failed"):
        with qm412.Tuner("127.0.0.1", port=emulator.port) as t:
            stream = t.stream(blocks=16)
            next(stream)
            assert t.state == "streaming"
            host_port, rtp_port = t.host_port, t.rtp_port
            raise RuntimeError("body failed")
    assert not t.is_open and t.state == "disconnected"
    # The stream hands out what it still held, then ends.
    assert len(list(stream)) <= stream.capacity and stream.closed
    with pytest.raises(qm412.NotInitialisedError):
        t.frequencies
    # Every local socket is closed: the control port and each unit's audio port bind again.
    assert port_is_free(host_port)
    assert all(port_is_free(rtp_port + 2 + 2 * unit) for unit in range(2))


def test_a_tuner_opens_again_after_closing_on_a_newly_picked_port(emulator):
    t = qm412.Tuner("127.0.0.1", port=emulator.port)
    with t:
        assert t.frequencies == [88100, 94300]
    assert not t.is_open
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
        squatter.bind(("127.0.0.1", t.host_port))  # someone took the port meanwhile
        with t:
            assert t.frequencies == [88100, 94300]
            assert t.host_port != squatter.getsockname()[1]
    t.close()  # closing a closed tuner does nothing
