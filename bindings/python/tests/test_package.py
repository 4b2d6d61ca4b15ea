"""What ships: the module installed by `cmake --install` imports from the prefix alone, its type
stubs cover what the module offers, and the debug log goes only where it is asked to."""
import ast
import os
import pathlib
import subprocess
import sys

import pytest

import qm412
from conftest import program

STUBS = pathlib.Path(qm412.__file__).with_name("qm412.pyi")


def run_python(code, cwd, env_extra, timeout=60):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QM412_LOG_DIR")}
    env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_installed_module_imports_from_the_prefix_with_its_stubs(tmp_path):
    build = program("QM412_BUILD_DIR")
    site = program("QM412_SITE_DIR")
    prefix = tmp_path / "prefix"
    cmake = os.environ.get("QM412_CMAKE", "cmake")
    done = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    site_dir = prefix / site
    assert (site_dir / "qm412.pyi").is_file()
    # Only the prefix on the path: the module finds the library beside it through its run path.
    out = run_python("import qm412; print(qm412.__file__); print(qm412.Tuner.__doc__ is not None)",
                     cwd=tmp_path, env_extra={"PYTHONPATH": str(site_dir)})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert pathlib.Path(lines[0]).parent == site_dir and lines[1] == "True"
    ldd = subprocess.run(["ldd", lines[0]], capture_output=True, text=True, timeout=60).stdout
    lib_line = next(line for line in ldd.splitlines() if "libsdk-ostrel-412" in line)
    assert str(prefix) in lib_line, ldd


def stub_names():
    """Top-level names of the stubs, and per class the names it defines."""
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, (ast.AnnAssign, ast.Assign)):
            targets = [node.target] if isinstance(node, ast.AnnAssign) else node.targets
            top.update(t.id for t in targets if isinstance(t, ast.Name))
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    return top, members


def test_stubs_name_everything_the_module_offers():
    top, members = stub_names()
    public = {n for n in dir(qm412) if not n.startswith("_")} | {"__version__"}
    assert public - top == set(), "in the module, not in the stubs"
    assert top - public - {"Block"} == set(), "in the stubs, not in the module"
    for name in ("DeviceInfo", "Quality", "Rds", "StreamHealth", "Stream", "Listener", "Tuner"):
        offered = {n for n in dir(getattr(qm412, name)) if not n.startswith("_")}
        assert offered - members[name] == set(), name


def test_every_public_callable_has_a_docstring():
    for name in ("find", "Tuner", "Stream", "Listener", "Error", "NoAnswerError"):
        assert getattr(qm412, name).__doc__, name
    for name in ("stream", "record", "listen", "quality", "rds", "health", "open", "close"):
        assert getattr(qm412.Tuner, name).__doc__, name


@pytest.mark.parametrize("cause, cls", [
    (1, "InvalidArgumentError"), (2, "NotInitialisedError"), (3, "WrongStateError"), (4, "PortInUseError"),
    (5, "NoAnswerError"), (6, "DeviceRefusedError"), (7, "WrongModelError"), (8, "DescriptionOutOfRangeError"),
    (9, "AudioThreadError"), (10, "NetworkError"), (11, "InternalError"),
])
def test_one_error_class_per_cause_named_as_the_library_names_it(cause, cls):
    error = getattr(qm412, cls)
    assert issubclass(error, qm412.Error)
    assert error.cause == qm412.failure_cause_name(cause)
    raised = error("why")
    assert (raised.text, str(raised), raised.cause) == ("why", "why", error.cause)


def test_the_log_goes_to_qm412_log_dir_and_nowhere_else_by_default(tmp_path, silent_udp_port):
    code = ("import qm412\n"
            "try:\n"
            f"    qm412.Tuner('127.0.0.1', port={silent_udp_port}).open()\n"
            "except qm412.NoAnswerError:\n"
            "    pass\n")
    logs = tmp_path / "logs"
    logs.mkdir()
    beside_python = pathlib.Path(os.path.realpath(sys.executable))
    settings = beside_python.with_name(beside_python.name + ".log_settings.json")
    had_settings = settings.exists()
    site = {"PYTHONPATH": os.environ["PYTHONPATH"]}

    out = run_python(code, cwd=tmp_path, env_extra={**site, "QM412_LOG_DIR": str(logs)})
    assert out.returncode == 0, out.stderr
    written = [p for p in logs.rglob("*.log")]
    assert written, list(logs.rglob("*"))

    out = run_python(code, cwd=tmp_path, env_extra=site)
    assert out.returncode == 0, out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["logs"]  # nothing in the current folder
    assert settings.exists() == had_settings  # no settings file beside the interpreter
